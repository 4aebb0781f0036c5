// ky-installer: the wizard. One installer per user session: a second start
// brings the running one's window to the front and ends. The page runs in a
// frameless window answered by the installer's command table.
#include <cstdio>
#include <cstdlib>

#include "common/progress.h"
#include "config/runtime_config.h"
#include "platform/process_heap.h"
#include "platform/webview.h"
#include "shell/installer_commands.h"
#include "shell/page_requests.h"
#include "shell/single_instance.h"
#include "integration/embedded_uninstaller.h"

int main() {
  ky::platform::share_heap_between_threads();
  auto guard = ky::shell::acquire_single_instance(ky::shell::system_instance_startup_ports());
  if (!guard) return 0;

  auto window = ky::platform::make_webview({
      .title = std::string(ky::shell::installer_window_title),
      .application_name = "Ky Arvendel Instalador",
      .width = 1120,
      .height = 720,
      .installer_page_scripts = true,
      .keep_data_out_of = {},
      .remove_data_folder = {},
  });
  ky::RunControl control;
  const ky::shell::InstallerCommandContext context{control, window->emitter(), ky::config::runtime_config(),
                                                   ky::integration::embedded_uninstaller()};
  const auto table = ky::shell::installer_command_table(context);

  auto ran = window->run(ky::shell::page_request_handler(table), [&] { guard->answer_raise_requests([&window] { return window->present(); }); });
  if (!ran) {
    // The window could not start (on Windows, for one, without WebView2's
    // runtime, which the player has been told about): status 1.
    std::fprintf(stderr, "ky-installer: %s\n", ran.error().c_str());
    guard.reset();
    ky::shell::end_process_at_once(1);
  }
  // The window is gone. An installation still running stops with the
  // process; what it wrote so far stays for the next run to resume.
  guard.reset();
  ky::shell::end_process_at_once(0);
}
