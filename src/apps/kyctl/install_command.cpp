// kyctl install --target DIR [--mode clean|repair|update] [--previous DIR] [--config-from EXE] [--url URL]
//   A whole installation without a window, exactly as the wizard's
//   start_installation runs it (clean by default; --previous names the
//   previous version's folder of an update), with one progress line on the
//   terminal (standard error) in place of the page; when standard error is
//   no terminal, plain lines instead (one a phase and one every 10 %).
//   --config-from EXE runs with the configuration block of EXE (a stamped
//   installer) instead of kyctl's own, and fails when EXE has none usable.
//   --url replaces the configuration's downloadUrl for this run. Ctrl+C is the wizard's
//   cancel: the download writes what it received to the partial file, the
//   extraction stops between entries, and kyctl exits 0; the next install
//   continues from what is in the folder. On success prints "Completado",
//   after the line "SHA-256 del paquete verificado: HEX" when the
//   configuration pins the package with packageSha256.
//   Exit status: 0 installed (or cancelled), 1 the installation failed
//   (its text on standard error), 2 usage.
//
//   Not in the usage text: --wait NAME=MS, repeatable, and --progress
//   bar|plain, as for kyctl fetch.
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/path_key.h"
#include "shell/installer_commands.h"
#include "apps/kyctl/commands.h"
#include "apps/kyctl/output.h"
#include "apps/kyctl/plain_progress.h"
#include "apps/kyctl/terminal_progress.h"
#include "common/path_key.h"
#include "config/runtime_config.h"
#include "pipeline/installation_driver.h"
#include "pipeline/install_target.h"
#include "transfer/download_client.h"
#include "integration/embedded_uninstaller.h"

namespace ky::kyctl {
namespace {

int usage() {
  return print_error(
      "usage: kyctl install --target DIR [--mode clean|repair|update] [--previous DIR] [--config-from EXE] [--url URL]",
      2);
}

}  // namespace

int install_command(Args args) {
  pipeline::InstallRequest request{.target_path = {}, .installation_mode = "clean", .previous_target_path = {}};
  bool has_target = false;
  config::RuntimeInstallerConfig configuration = config::runtime_config();
  transfer::TransferTiming timing;
  std::optional<std::string> url;
  std::optional<bool> form;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const auto option = args[i];
    const auto value = args[++i];
    if (option == "--target") {
      request.target_path = std::string(value);
      has_target = true;
    } else if (option == "--mode") {
      // Passed on as given: the driver's own rule refuses an unknown mode.
      request.installation_mode = std::string(value);
    } else if (option == "--previous") {
      request.previous_target_path = std::string(value);
    } else if (option == "--url") {
      url = std::string(value);
    } else if (option == "--config-from") {
      // A stamped installer's release, as the player's installer reads it;
      // one without a usable block would install the built-in release.
      auto block = config::read_embedded_config(path_from_utf8(value));
      if (!block) return print_error(fmt::format("{}: {}", value, block.error()));
      if (!*block) return print_error(fmt::format("{} no lleva configuración integrada", value));
      configuration = std::move(**block);
    } else if (option == "--progress") {
      if (!set_progress_form(form, value)) return usage();
    } else if (option != "--wait" || !set_wait(timing, value)) {
      return usage();
    }
  }
  if (!has_target) return usage();
  if (url) configuration.download_url = *url;

  // The player of the wizard sees the folder it will really use before it
  // starts; so does the terminal.
  if (request.installation_mode == "clean") {
    const auto target = pipeline::clean_install_target(path_from_utf8(request.target_path), configuration);
    if (target && target->own_folder) {
      std::fputs(fmt::format("Se instalará en una carpeta propia: {}\n", path_to_utf8_lossy(target->folder)).c_str(),
                 stderr);
    }
  }

  cancel_on_interrupt();
  HeadlessProgress progress(form);
  pipeline::InstallContext context{
      .emitter = progress,
      .control = run_control(),
      .config = configuration,
      // Its settings start from the running executable's block.
      .config_fallback_reason = config::runtime_config_fallback_reason(),
      .uninstaller_program = integration::embedded_uninstaller(),
      .build_client =
          [&configuration](bool ipv4_only) {
            return transfer::build_download_client(ipv4_only, configuration, transfer::system_client_ports());
          },
      .transfer_timing = timing,
  };
  const auto result = pipeline::run_installation(request, context);
  // Ctrl+C: what arrived is on disk; the run ends as the installer's cancel does.
  if (!result && result.error().kind() == FailureKind::aborted) shell::end_process_at_once(0);
  if (progress.needs_newline()) std::fputc('\n', stderr);
  if (!result) return print_error(result.error());
  // The run only succeeds once the package matched the pinned digest.
  if (configuration.package_sha256) {
    print_line(fmt::format("SHA-256 del paquete verificado: {}", *configuration.package_sha256));
  }
  print_line(*result);
  return 0;
}

}  // namespace ky::kyctl
