#pragma once
// Folders the system names for the current user, and the locations the
// installer must never empty. Every query is made afresh, so a change of the
// environment (a test pointing HOME elsewhere) takes effect at once.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ky::platform {

// The current user's desktop; nullopt when the system reports none.
std::optional<std::filesystem::path> desktop_folder();

// The current user's profile folder (HOME on the host); nullopt when the
// system reports none.
std::optional<std::filesystem::path> profile_folder();

// The current user's local application data (LOCALAPPDATA on Windows);
// nullopt when the system reports none.
std::optional<std::filesystem::path> local_app_data();

// The folder under which the wizard proposes the installation, ending in a
// separator: C:\Juegos\ on Windows.
std::filesystem::path default_games_root();

// A location that no folder the installer empties may be or contain.
struct ProtectedLocation {
  std::string name;             // as messages name it: the variable (USERPROFILE) or the path
  std::filesystem::path path;   // as the system gives it, not resolved
};

// In the order the folder checks examine them; locations the system does not
// report (an unset variable) are left out.
std::vector<ProtectedLocation> protected_locations();

}  // namespace ky::platform
