#pragma once
// Whether accounts other than the player may change a folder: write into
// it, delete or rename what it holds, or give themselves those rights. Such
// an account could swap the client's Launcher.exe, or the whole folder, for
// its own, and the player's shortcut (or an elevated start) would then run
// it. The system's own accounts (SYSTEM, Administrators, TrustedInstaller on
// Windows; root on the host) do not count: they can change anything anyway.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"

namespace ky::platform {

// One entry of a Windows access list, its account as SID text.
struct AccessEntry {
  bool allow = true;
  std::string sid;
  std::uint32_t mask = 0;
  bool inherit_only = false;  // passed on to what is made inside, not the folder's own
};

// A folder's owner and access list as Windows keeps them; `has_list` false
// is the null list, which lets everyone do everything.
struct FolderSecurity {
  std::string owner;
  bool has_list = true;
  std::vector<AccessEntry> entries;
};

// The Windows decision, from the owner and the access list alone. Deny
// entries are not weighed against the allowed ones: a right someone was
// given counts even if another entry takes it back, so the answer errs
// towards warning the player.
bool others_may_change(const FolderSecurity& security, std::string_view player_sid);

// The host's decision: a folder owned by another account than the player or
// root, or writable by everyone without the sticky bit (which would keep
// each account to its own names, as /tmp does).
bool others_may_change_unix(std::uint32_t owner, std::uint32_t mode, std::uint32_t player);

// The decision for the folder at `folder` (links followed). Errors are the
// system's text.
Outcome<bool> others_can_change(const std::filesystem::path& folder);

// The first of `target` and its existing parents, nearest first, down to
// but not including the volume root, that other accounts may change;
// nullopt when there is none. A folder whose rights cannot be read is
// passed over: nothing is said of what cannot be known.
std::optional<std::filesystem::path> first_folder_others_can_change(const std::filesystem::path& target);

}  // namespace ky::platform
