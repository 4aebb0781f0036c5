// ky-uninstaller: the standalone uninstaller the installer deploys beside
// every installation. Normally it shows the page in its uninstall mode,
// answered by the uninstaller's four commands for the installation described
// by the uninstall_config.json beside it. Started with the cleanup switch it
// is the temporary copy that removes a finished uninstaller's folder,
// silently.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_key.h"
#include "platform/console.h"
#include "platform/delayed_deletion.h"
#include "platform/single_instance.h"
#include "platform/webview.h"
#include "removal/path_removal.h"
#include "shell/installer_commands.h"
#include "shell/page_requests.h"
#include "uninstaller/self_removal.h"
#include "uninstaller/uninstaller_commands.h"
#include "uninstaller/installation_check.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words = ky::platform::console_arguments(argc, argv);
  const std::vector<std::string_view> args(words.begin(), words.end());
  if (!args.empty() && args.front() == ky::uninstaller::cleanup_switch) {
    return ky::uninstaller::run_cleanup_mode(args);
  }

  // The host never restarts into the deletions asked for at restart; the
  // uninstaller's start is where they happen instead.
  ky::platform::run_pending_deletions();

#ifdef KY_WITHOUT_WINDOW
  // This build has no page engine to show the uninstaller's page with.
  constexpr const char* no_window =
      "Esta compilación del desinstalador no tiene ventana. Para desinstalar, use "
      "\"kyctl.exe uninstall --config uninstall_config.json\".";
  std::fprintf(stderr, "ky-uninstaller: %s\n", no_window);
  ky::platform::show_message("Ky Arvendel Desinstalador", no_window);
  return 1;
}
#else
  // No single-instance guard: two uninstaller windows may run at once, and
  // each process runs at most one uninstall job.
  // The window's own data stays out of the installation this program may
  // remove: the folder as configured and as it resolves.
  std::vector<std::filesystem::path> installation;
  if (const auto folder = ky::uninstaller::uninstaller_folder()) {
    if (const auto config = ky::records::load_uninstaller_config(*folder)) {
      installation.emplace_back(ky::path_from_utf8(config->target_path));
      if (const auto checked = ky::uninstaller::check_installation(*config)) installation.push_back(checked->folder);
    }
  }
  auto window = ky::platform::make_webview({
      .title = "Ky Arvendel - Asistente de Desinstalación",
      .application_name = "Ky Arvendel Desinstalador",
      .width = 900,
      .height = 800,
      .installer_page_scripts = false,
      .keep_data_out_of = std::move(installation),
      .remove_data_folder = [](const std::filesystem::path& folder) { return ky::removal::remove_path_tree(folder); },
  });
  ky::uninstaller::UninstallerFlags flags;
  const ky::uninstaller::UninstallerCommandContext context{ky::uninstaller::uninstaller_folder(),
                                                          window->emitter(), flags};
  const auto table = ky::uninstaller::uninstaller_command_table(context);
  if (auto ran = window->run(ky::shell::page_request_handler(table), {}); !ran) {
    std::fputs("No se pudo iniciar el desinstalador de Ky Arvendel\n", stderr);
    std::fprintf(stderr, "ky-uninstaller: %s\n", ran.error().c_str());
    ky::shell::end_process_at_once(1);
  }
  // A job still running when the window closed ends with the process.
  ky::shell::end_process_at_once(0);
}
#endif
