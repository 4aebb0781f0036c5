// ky-uninstaller: the standalone uninstaller the installer deploys beside
// every installation. Started with the cleanup switch it is the temporary
// copy that removes a finished uninstaller's folder, silently. Its window is
// not part of this build; until it is, the normal mode says so and points at
// the tools that host the same commands, so a deployed copy never pretends
// to uninstall.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/delayed_deletion.h"
#include "uninstaller/self_removal.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == ky::uninstaller::cleanup_switch) {
    return ky::uninstaller::run_cleanup_mode(args);
  }

  // The host never restarts into the deletions asked for at restart; the
  // uninstaller's start is where they happen instead.
  ky::platform::run_pending_deletions();
  std::fputs(
      "ky-uninstaller: esta compilación no incluye la ventana del desinstalador; "
      "usa `kyctl bridge --uninstaller` o `kyctl uninstall`.\n",
      stderr);
  return 1;
}
