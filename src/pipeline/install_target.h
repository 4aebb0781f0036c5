#pragma once
// The one place that decides which folder a clean installation really goes
// into, and what a folder must be for the installation to call it its own.
// A player who picks a folder that already holds other things (a folder of
// games, Documents, a drive) gets the client in a folder of its own inside
// it, named as the default folder, so that no uninstallation later takes
// anything of theirs with it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/strict_json.h"
#include "config/runtime_config.h"
#include "platform/known_folders.h"

namespace ky::pipeline {

// Left by the installer in a folder it made, until the version manifest
// records that fact: an interrupted first run still knows, when it
// continues, that the folder is the installation's.
inline constexpr std::string_view created_folder_marker_name = "ky_arvendel_folder.json";

// Nothing stands there, the folder is empty, or it holds a client or what
// the installer itself leaves (the package, the partial download, the log,
// the marker). A folder that cannot be listed is not.
bool is_installation_folder(const std::filesystem::path& folder);

struct CleanTarget {
  std::filesystem::path folder;  // where the installation goes
  bool own_folder = false;       // a folder of its own inside the chosen one
};

// The real folder of a clean installation into `chosen`: the chosen folder
// when it is the installation's (above), lies two names or more below its
// root and neither is nor holds a protected location; otherwise the
// default folder inside it, which must then be the installation's.
Outcome<CleanTarget> clean_install_target(const std::filesystem::path& chosen,
                                          const config::RuntimeInstallerConfig& config,
                                          const std::vector<platform::ProtectedLocation>& protected_locations);
Outcome<CleanTarget> clean_install_target(const std::filesystem::path& chosen,
                                          const config::RuntimeInstallerConfig& config);

// The text that stops an installation into a folder other accounts can
// change, naming that folder and, when there is one, a folder of the
// player's own to use instead.
std::string shared_folder_text(const std::filesystem::path& shared, const std::optional<std::filesystem::path>& own);

// A folder of the player's own for the client: the default folder in the
// user's profile (or the next free "{} (n)"), which the installer would
// make with private rights; nullopt when none is free or safe.
std::optional<std::filesystem::path> propose_own_folder(const config::RuntimeInstallerConfig& config);

// What the page shows before an installation starts: the real folder, and
// the folder other accounts can change on its way, if any.
//   {"targetPath", "ownFolder", "sharedFolder", "sharedFolderText", "proposedFolder"}
Outcome<Json> describe_install_target(const std::filesystem::path& chosen, std::string_view mode,
                                      const config::RuntimeInstallerConfig& config);

}  // namespace ky::pipeline
