#pragma once
// The checks that decide whether a clean repair may empty a folder and
// whether an update may install into a new one, and the proposal of a free
// folder for an update. They only read: nothing is created, changed or
// deleted. Each check answers nothing (allowed) or the one text to show.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "config/runtime_config.h"
#include "platform/known_folders.h"

namespace ky::pipeline {

// Where the running installer stands, none of it resolved yet: a repair
// must not empty a folder holding the installer, its working directory or a
// protected location.
struct InstallerSurroundings {
  Outcome<std::filesystem::path> executable;
  Outcome<std::filesystem::path> working_directory;
  std::vector<platform::ProtectedLocation> protected_locations;
};

// The running process's own surroundings.
InstallerSurroundings current_installer_surroundings();

// The folder chosen for a clean repair, as the page passed it.
// Every rule reads the release configuration it is given, the one the run
// itself uses.
Outcome<void> check_repair_folder(const std::filesystem::path& folder,
                                  const config::RuntimeInstallerConfig& config = config::runtime_config());
Outcome<void> check_repair_folder(const std::filesystem::path& folder, const InstallerSurroundings& surroundings,
                                  const config::RuntimeInstallerConfig& config = config::runtime_config());
// The same checks; answers where the folder really is, which is what a
// repair then empties.
Outcome<std::filesystem::path> resolve_repair_folder(const std::filesystem::path& folder,
                                                     const InstallerSurroundings& surroundings,
                                                     const config::RuntimeInstallerConfig& config);

// The new folder of an update and the previous installation's folder.
Outcome<void> check_update_target(const std::filesystem::path& target,
                                  const std::optional<std::filesystem::path>& previous,
                                  const config::RuntimeInstallerConfig& config = config::runtime_config());

// A free sibling folder of the previous installation, as text: the body of
// get_update_target_path.
Outcome<std::string> propose_update_target(const std::filesystem::path& previous,
                                           const config::RuntimeInstallerConfig& config = config::runtime_config());

}  // namespace ky::pipeline
