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
// kyctl bridge --uninstaller
//   The uninstaller's command table; not available in this build (status 2).
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "common/path_key.h"
#include "config/runtime_config.h"
#include "pipeline/progress.h"
#include "shell/bridge.h"
#include "shell/installer_commands.h"
#include "windows/embedded_uninstaller.h"

namespace ky::kyctl {
namespace {

int usage() { return print_error("usage: kyctl bridge [--config-from EXE] [--uninstaller]", 2); }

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

}  // namespace

int bridge_command(Args args) {
  std::optional<std::string_view> config_from;
  bool uninstaller = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config-from" && i + 1 < args.size() && !config_from) {
      config_from = args[++i];
    } else if (args[i] == "--uninstaller" && !uninstaller) {
      uninstaller = true;
    } else {
      return usage();
    }
  }
  if (uninstaller) {
    return print_error("el puente del desinstalador todavía no está disponible en esta compilación", 2);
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

  pipeline::RunControl control;
  shell::LineWriter writer(std::cout);
  const shell::InstallerCommandContext context{control, writer, config::runtime_config(),
                                               windows::embedded_uninstaller()};
  const auto table = shell::installer_command_table(context);
  shell::serve_bridge(table, std::cin, writer);
  return 0;
}

}  // namespace ky::kyctl
