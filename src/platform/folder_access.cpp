#include "platform/folder_access.h"

#include <array>
#include <system_error>

#include "common/path_parts.h"

namespace ky::platform {
namespace {

// The accounts of the system itself, besides the player.
constexpr std::array<std::string_view, 3> system_accounts = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// Placeholders replaced by the creator when something is made inside; they
// never apply to the folder itself. OWNER RIGHTS applies to the owner, who
// is judged on their own.
constexpr std::array<std::string_view, 3> placeholder_accounts = {"S-1-3-0", "S-1-3-1", "S-1-3-4"};

// Rights that change a folder or what it holds: add a file or a folder
// (which is also how a rename lands in it), delete a child, delete or
// rename the folder itself, rewrite its access list or take it over, and
// the generic rights that include them.
constexpr std::uint32_t changing_rights = 0x0002 | 0x0004 | 0x0040 |  // add file, add folder, delete child
                                          0x0001'0000 |               // DELETE
                                          0x0004'0000 | 0x0008'0000 |  // WRITE_DAC, WRITE_OWNER
                                          0x1000'0000 | 0x4000'0000;  // GENERIC_ALL, GENERIC_WRITE

bool trusted(std::string_view sid, std::string_view player) {
  if (sid == player) return true;
  for (const auto account : system_accounts) {
    if (sid == account) return true;
  }
  return false;
}

bool placeholder(std::string_view sid) {
  for (const auto account : placeholder_accounts) {
    if (sid == account) return true;
  }
  return false;
}

}  // namespace

bool others_may_change(const FolderSecurity& security, std::string_view player_sid) {
  // The owner may always rewrite the access list.
  if (!trusted(security.owner, player_sid)) return true;
  if (!security.has_list) return true;
  for (const auto& entry : security.entries) {
    if (!entry.allow || entry.inherit_only || placeholder(entry.sid) || trusted(entry.sid, player_sid)) continue;
    if ((entry.mask & changing_rights) != 0) return true;
  }
  return false;
}

bool others_may_change_unix(std::uint32_t owner, std::uint32_t mode, std::uint32_t player) {
  constexpr std::uint32_t everyone_writes = 0002;
  constexpr std::uint32_t sticky = 01000;
  if (owner != player && owner != 0) return true;
  return (mode & everyone_writes) != 0 && (mode & sticky) == 0;
}

std::optional<std::filesystem::path> first_folder_others_can_change(const std::filesystem::path& target) {
  for (std::optional<std::filesystem::path> at = target; at && ordinary_name_count(*at) > 0; at = parent_folder(*at)) {
    std::error_code error;
    if (!std::filesystem::is_directory(*at, error)) continue;
    const auto decided = others_can_change(*at);
    if (decided && *decided) return *at;
  }
  return std::nullopt;
}

}  // namespace ky::platform
