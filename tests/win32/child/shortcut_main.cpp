// Writes a desktop shortcut through the shell link port, for the Wine run
// that builds an installation by hand: ky_win32_shortcut LINK TARGET.
#include <cstdio>
#include <string>
#include <vector>

#include "common/path_key.h"
#include "platform/console.h"
#include "platform/shell_link.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = ky::platform::console_arguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("usage: ky_win32_shortcut LINK TARGET\n", stderr);
    return 2;
  }
  const auto link = ky::path_from_utf8(args[0]);
  const auto target = ky::path_from_utf8(args[1]);
  auto saved = ky::platform::system_shell_links().save(
      {.link = link, .target = target, .working_folder = target.parent_path(), .icon = target});
  if (!saved) {
    std::fprintf(stderr, "ky_win32_shortcut: %s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}
