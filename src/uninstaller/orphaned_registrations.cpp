#include "uninstaller/orphaned_registrations.h"

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/text.h"
#include "platform/path_resolution.h"
#include "records/uninstaller_config.h"
#include "removal/path_removal.h"
#include "uninstaller/self_removal.h"
#include "integration/uninstall_registration.h"

namespace ky::uninstaller {
namespace {

namespace fs = std::filesystem;
namespace status = platform::registry_status;

// The key name installers before the per-version entries used.
constexpr std::string_view legacy_key_name = "kyarvendelep4";
constexpr std::string_view current_key_prefix = "kyarvendel_";
// Unreadable slots in a row after which the list is taken as ended.
constexpr std::uint32_t max_failures_in_a_row = 64;

struct EntryValues {
  std::optional<std::string> display_name;
  std::optional<std::string> publisher;
  std::optional<std::string> install_location;
};

std::optional<std::string> string_value(platform::RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) return std::nullopt;
  return platform::registry_string_text(*value);
}

bool belongs_to_product(std::string_view key_name, std::string_view display_text, std::string_view publisher) {
  const std::string name = ascii_lower(key_name);
  if (name == legacy_key_name || name.starts_with(current_key_prefix)) return true;
  return ascii_lower(display_text).starts_with("ky arvendel") &&
         ascii_lower(publisher).find("arvendel") != std::string::npos;
}

// A registration is orphaned only when Windows says its folder, or the
// folder's Launcher.exe, is not there while the folder's volume answers:
// an unplugged drive, a locked volume or a share out of reach says nothing
// about the installation on it, and its registration and uninstaller stay.
// Links count as what they point to.
bool orphaned(const std::optional<std::string>& install_location) {
  if (!install_location) return true;
  const std::string_view trimmed = trim_unicode(*install_location);
  if (trimmed.empty()) return true;
  const fs::path folder = path_from_utf8(trimmed);
  switch (platform::path_presence(folder)) {
    case platform::PathPresence::folder: break;
    case platform::PathPresence::unknown: return false;
    case platform::PathPresence::file:
    case platform::PathPresence::missing: return true;
  }
  switch (platform::path_presence(folder / "Launcher.exe")) {
    case platform::PathPresence::file:
    case platform::PathPresence::unknown: return false;
    case platform::PathPresence::folder:
    case platform::PathPresence::missing: return true;
  }
  return false;
}

// A single ordinary name, so that joining it to a folder stays in that folder.
bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The folder an entry stands for. The registry is any program's to write,
// so when the entry's deployed uninstaller has its configuration, that
// decides: it must name this very entry, and a registry location naming
// another folder is not believed. nullopt: the entry is not to be touched.
std::optional<std::optional<std::string>> entry_folder(std::string_view key_name,
                                                       const std::optional<std::string>& install_location,
                                                       const std::optional<fs::path>& uninstallers) {
  if (!uninstallers || !is_plain_folder_name(key_name)) return install_location;
  // Without a readable configuration there is nothing to weigh the
  // registry against: its location decides, as for an entry of old.
  const auto config = records::load_uninstaller_config(*uninstallers / path_from_utf8(key_name));
  if (!config) return install_location;
  if (ascii_lower(config->registry_key) != ascii_lower(key_name)) return std::nullopt;
  if (install_location && !trim_unicode(*install_location).empty() &&
      ascii_path_key(path_from_utf8(trim_unicode(*install_location))) !=
          ascii_path_key(path_from_utf8(config->target_path))) {
    return std::nullopt;
  }
  return std::optional<std::string>(config->target_path);
}

}  // namespace

Outcome<std::vector<OrphanedRegistration>> scan_orphaned_registrations(std::string_view own_key,
                                                                       platform::Registry& registry) {
  auto root = registry.open_key(integration::uninstall_root_key);
  if (!root) {
    if (root.error() == status::file_not_found || root.error() == status::path_not_found) {
      return std::vector<OrphanedRegistration>{};
    }
    return fail(fmt::format("Windows no pudo revisar las aplicaciones instaladas (código {}).", root.error()));
  }

  const std::string own = ascii_lower(own_key);
  const auto uninstallers = uninstallers_folder();
  std::vector<OrphanedRegistration> found;
  std::uint32_t failures_in_a_row = 0;
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*root)->enum_subkey(index);
    if (!name) {
      if (name.error() == status::no_more_items) break;
      // One unreadable slot does not hide the others; a key that fails at
      // every index has no end to be found and ends the scan.
      if (++failures_in_a_row == max_failures_in_a_row) break;
      continue;
    }
    failures_in_a_row = 0;
    if (ascii_lower(*name) == own) continue;

    EntryValues values;
    {
      auto key = registry.open_key(integration::uninstall_key_path(*name));
      if (!key) continue;
      values.display_name = string_value(**key, "DisplayName");
      values.publisher = string_value(**key, "Publisher");
      values.install_location = string_value(**key, "InstallLocation");
    }
    const std::string display_text = values.display_name.value_or(*name);
    if (!belongs_to_product(*name, display_text, values.publisher.value_or(""))) continue;
    const auto folder = entry_folder(*name, values.install_location, uninstallers);
    if (!folder || !orphaned(*folder)) continue;
    found.push_back({*name, display_text, values.install_location.value_or("")});
  }
  return found;
}

std::uint64_t clean_orphaned_registrations(std::string_view own_key, platform::Registry& registry) {
  auto orphaned = scan_orphaned_registrations(own_key, registry);
  if (!orphaned) return 0;
  const auto uninstallers = uninstallers_folder();

  std::uint64_t removed = 0;
  for (const auto& entry : *orphaned) {
    const auto deleted = registry.delete_tree(integration::uninstall_key_path(entry.key_name));
    if (deleted != status::success && deleted != status::file_not_found && deleted != status::path_not_found) {
      continue;  // the entry stays, and so does the uninstaller it starts
    }
    ++removed;
    if (uninstallers && is_plain_folder_name(entry.key_name)) {
      (void)removal::remove_path_tree(*uninstallers / path_from_utf8(entry.key_name));
    }
  }
  return removed;
}

}  // namespace ky::uninstaller
