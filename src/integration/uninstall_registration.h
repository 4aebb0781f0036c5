#pragma once
// The client's entry in the current user's list of installed applications,
// one per client version, through which Windows starts the standalone
// uninstaller.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcome.h"
#include "platform/registry.h"

namespace ky::integration {

// Where every entry lives, under the current user's hive.
inline constexpr std::string_view uninstall_root_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// "KyArvendel_{}" with `client_version`, every character that is not an
// ASCII letter or digit replaced by '_' (one '_' per character; an invalid
// UTF-8 sequence counts as one character). It names the registry key and the per-version uninstaller folder.
std::string uninstall_entry_name(std::string_view client_version);

// `uninstall_root_key` followed by '\' and the entry name.
std::string uninstall_key_path(std::string_view entry_name);

struct UninstallEntry {
  std::string entry_name;
  std::string display_name;
  std::string version;
  std::filesystem::path icon_path;
  std::filesystem::path install_folder;  // as the page passed it
  std::filesystem::path uninstaller_path;
  std::string publisher;
};

// Creates or opens the entry's key and writes DisplayName, DisplayVersion,
// DisplayIcon, InstallLocation, UninstallString (the quoted uninstaller
// path), Publisher, NoModify = 1 and NoRepair = 1, in that order. An existing
// entry is overwritten value by value, never deleted first; values written
// before a failure stay.
Outcome<void> register_uninstall_entry(const UninstallEntry& entry,
                                       platform::Registry& registry = platform::current_user_registry());

}  // namespace ky::integration
