// kyctl bridge [--config-from EXE]
//   Hosts the installer's command table on standard input and output, one
//   JSON object per line, so that the page (in a browser) and the tests can
//   drive the real commands without a window:
//     in:  {"id":1,"cmd":"get_app_mode","args":{}}
//     out: {"id":1,"ok":VALUE} | {"id":1,"error":"TEXT"} | {"event":"NAME","payload":VALUE}
//   --config-from EXE runs every command with the configuration block of
//   EXE (a stamped installer) instead of kyctl's own. The bridge ends when
//   its input ends and the running commands have answered, or when
//   abort_app ends it with status 0. Exit status: 0 done, 1 EXE unreadable,
//   2 usage.
// kyctl bridge --uninstaller [--folder DIR]
//   The standalone uninstaller's command table instead, serving the
//   installation whose uninstall_config.json lies in DIR (by default kyctl's
//   own folder, as the deployed uninstaller reads its own). Exit status: 0
//   done, 2 usage.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "common/progress.h"
#include "config/runtime_config.h"
#include "bridge/line_transport.h"
#include "shell/installer_commands.h"
#include "uninstaller/uninstaller_commands.h"
#include "uninstaller/installation_check.h"
#include "integration/embedded_uninstaller.h"
#include "platform/error_text.h"

namespace ky::kyctl {
namespace {

int usage() { return print_error("usage: kyctl bridge [--config-from EXE] | kyctl bridge --uninstaller [--folder DIR]", 2); }

// The configuration EXE would run with: its block, or the defaults when it
// has none or an unusable one (said on standard error, which the protocol
// leaves free).
Outcome<config::RuntimeInstallerConfig> configuration_of(std::string_view executable) {
  const auto path = path_from_utf8(executable);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return fail(fmt::format("no se pudo leer {}: no es un fichero", executable));
  }
  auto block = config::read_embedded_config(path);
  if (block && *block) return std::move(**block);
  if (!block) print_error(fmt::format("{}: {}; se usa la configuración predeterminada", executable, block.error()));
  return config::default_config();
}

// The uninstaller's four commands for the installation of `folder`.
int serve_uninstaller(Outcome<std::filesystem::path> folder) {
  static uninstaller::UninstallerFlags flags;
  bridge::LineWriter writer(std::cout);
  // The hand-over at the end starts the deployed uninstaller of `folder` in
  // its cleanup mode, never a copy of kyctl.
  const uninstaller::UninstallerCommandContext context{std::move(folder), writer, flags};
  const auto table = uninstaller::uninstaller_command_table(context);
  bridge::serve_lines(table, std::cin, writer);
  return 0;
}

}  // namespace

int bridge_command(Args args) {
  std::optional<std::string_view> config_from;
  std::optional<std::string_view> folder;
  bool uninstaller = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config-from" && i + 1 < args.size() && !config_from) {
      config_from = args[++i];
    } else if (args[i] == "--folder" && i + 1 < args.size() && !folder) {
      folder = args[++i];
    } else if (args[i] == "--uninstaller" && !uninstaller) {
      uninstaller = true;
    } else {
      return usage();
    }
  }
  if ((folder && !uninstaller) || (uninstaller && config_from)) return usage();
  if (uninstaller) {
    if (!folder) return serve_uninstaller(uninstaller::uninstaller_folder());
    std::error_code error;
    auto absolute = std::filesystem::absolute(path_from_utf8(*folder), error);
    if (error) return print_error(fmt::format("{}: {}", *folder, platform::error_text(error)));
    return serve_uninstaller(std::move(absolute));
  }
  if (config_from) {
    auto configuration = configuration_of(*config_from);
    if (!configuration) return print_error(configuration.error());
    // Nothing has read the configuration yet: every component (the
    // transfer, the folder rules, the registration) now sees this one.
    if (!config::override_runtime_config(std::move(*configuration))) {
      return print_error("la configuración ya estaba cargada");
    }
  }

  RunControl control;
  bridge::LineWriter writer(std::cout);
  const shell::InstallerCommandContext context{control, writer, config::runtime_config(),
                                               integration::embedded_uninstaller()};
  const auto table = shell::installer_command_table(context);
  bridge::serve_lines(table, std::cin, writer);
  return 0;
}

}  // namespace ky::kyctl
