#pragma once
// Shortcut files of the desktop shell (shell links on Windows).
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

struct ShellLinkSpec {
  std::filesystem::path link;  // the shortcut file to write; an existing one is overwritten
  std::filesystem::path target;
  std::filesystem::path working_folder;
  std::filesystem::path icon;  // not checked: a missing icon gives the shell's default
  int icon_index = 0;
};

class ShellLinks {
 public:
  virtual ~ShellLinks() = default;
  // Errors are the system's description of the step that failed.
  virtual Outcome<void> save(const ShellLinkSpec& shortcut) = 0;
};

ShellLinks& system_shell_links();

}  // namespace ky::platform
