#pragma once
// Older uninstall entries of the product whose folders no longer hold an
// installation (the user deleted a folder by hand, an earlier version left
// its entry behind). They are counted for the first screen and, when the
// user asks for it, removed with their uninstaller folders. An entry whose
// folder still holds a client is never touched, and neither is any entry of
// another product.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "platform/registry.h"

namespace ky::uninstaller {

struct OrphanedRegistration {
  std::string key_name;          // the subkey's name under the uninstall root
  std::string display_name;      // DisplayName, or the key name when that is absent
  std::string install_location;  // InstallLocation as read; empty when absent
};

// The product's entries other than `own_key` (compared ignoring ASCII case)
// whose InstallLocation holds no Launcher.exe, in enumeration order. A
// missing uninstall root is an empty list.
Outcome<std::vector<OrphanedRegistration>> scan_orphaned_registrations(
    std::string_view own_key, platform::Registry& registry = platform::current_user_registry());

// Deletes the keys the scan finds, each with its uninstaller folder; answers
// how many keys went. Never fails: a scan failure removes nothing, a key
// that cannot be deleted is skipped and keeps its folder.
std::uint64_t clean_orphaned_registrations(std::string_view own_key,
                                           platform::Registry& registry = platform::current_user_registry());

}  // namespace ky::uninstaller
