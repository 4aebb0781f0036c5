#pragma once
// The one desktop shortcut of an installation, to the client's launcher.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "platform/known_folders.h"
#include "platform/shell_link.h"

namespace ky::integration {

// The current user's desktop folder, as the system reports it (or not).
Outcome<std::filesystem::path> desktop_folder(
    const std::optional<std::filesystem::path>& reported = platform::desktop_folder());

// "{}.lnk" with the display name: the shortcut's file name on the desktop,
// also recorded for the uninstaller.
std::string shortcut_file_name(std::string_view display_name);

// Writes the shortcut file `shortcut` to `target`, with `working_folder` and
// the first icon of `icon`; an existing shortcut is overwritten.
Outcome<void> create_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target,
                              const std::filesystem::path& icon, const std::filesystem::path& working_folder,
                              platform::ShellLinks& links = platform::system_shell_links());

}  // namespace ky::integration
