#pragma once
// What the standalone uninstaller checks of the one installation it was
// deployed for: whether the configured folder still holds that installation
// (files to remove) or only a stale registration is left.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "platform/known_folders.h"
#include "records/uninstaller_config.h"

namespace ky::uninstaller {

// The folder of the running executable, where uninstall_config.json lies.
Outcome<std::filesystem::path> uninstaller_folder();

// Separators unified to '\', trailing ones dropped, ASCII letters lowered:
// the uninstaller compares paths with this key only.
std::string path_key(const std::filesystem::path& path);

// The part of the installation's version manifest the uninstaller reads.
struct InstalledManifest {
  std::string product;
  std::string client_version;
  std::vector<std::string> installed_files;
  // The installer made the folder (false when the manifest does not say).
  bool created_folder = false;
};

struct ValidatedInstallation {
  std::filesystem::path folder;  // resolved, every link followed
  InstalledManifest manifest;
};

// The whole folder may go only when the installer made it, as both records
// say: a folder the player chose with files of their own in it keeps every
// file the installation did not put there.
inline bool folder_made_by_installer(const records::UninstallerConfig& config,
                                     const ValidatedInstallation& installation) {
  return config.created_folder && installation.manifest.created_folder;
}

// Decides whether the configured folder may be touched at all. Reads only.
Outcome<ValidatedInstallation> check_installation(const records::UninstallerConfig& config);
Outcome<ValidatedInstallation> check_installation(const records::UninstallerConfig& config,
                                                  const std::vector<platform::ProtectedLocation>& protected_locations);

}  // namespace ky::uninstaller
