#pragma once
// The two records the page asks for first, with the same keys in the
// installer and in the standalone uninstaller: which screens to show, and
// the release settings of the client being installed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "config/runtime_config.h"

namespace ky::records {

// The installer's single-instance guard: held by a running installer, and
// by the uninstaller's cleanup while it removes what the installer uses.
inline constexpr std::string_view installer_guard_name = "Local\\KyArvendel-Installer-Single-Instance";

struct AppModeInfo {
  std::string mode;  // "install" or "uninstall"
  std::string target_path;
  std::optional<std::string> version;
  std::uint64_t tracked_files = 0;
  std::uint64_t estimated_size_bytes = 0;
  bool has_manifest = false;
  bool registration_only = false;
  std::uint64_t orphaned_registrations = 0;
  // Both records say the installer made the folder: the whole-folder
  // uninstallation removes it, with whatever else is in it.
  bool created_folder = false;

  bool operator==(const AppModeInfo&) const = default;
};

// The installer serves no installation yet: mode "install", everything else
// empty.
AppModeInfo installer_app_mode();

// {"mode", "targetPath", "version", "trackedFiles", "estimatedSizeBytes",
//  "hasManifest", "registrationOnly", "orphanedRegistrations", "createdFolder"},
//  in that order.
Json to_json(const AppModeInfo& info);

// {"clientVersion", "downloadUrl", "displayName", "defaultInstallFolder",
//  "publisher"}, in that order: the configuration without its schema version.
Json installer_info_json(const config::RuntimeInstallerConfig& config);

}  // namespace ky::records
