// Host stand-ins for the known folders: everything derives from HOME and the
// XDG variables, so pointing HOME at a temporary folder isolates a test.
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace ky::platform {
namespace {

// A variable that is set and not empty.
std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// The XDG rules ignore a relative value.
std::optional<std::filesystem::path> xdg_variable(const char* name) {
  auto value = variable(name);
  if (value && !value->is_absolute()) return std::nullopt;
  return value;
}

// HOME, else the account's home folder.
std::optional<std::filesystem::path> home_folder() {
  if (auto home = variable("HOME")) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// The value of NAME in the user's xdg-user-dirs file (NAME="$HOME/Documents"),
// with $HOME put in; nullopt when the file or the line is not there.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view name) {
  std::filesystem::path file;
  if (auto config = xdg_variable("XDG_CONFIG_HOME")) {
    file = *config / "user-dirs.dirs";
  } else if (auto home = home_folder()) {
    file = *home / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(name) + "=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) {
      const auto home = home_folder();
      if (!home) return std::nullopt;
      value = home->string() + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

// The XDG user folders: the variable, else the user-dirs file, else the
// usual name under HOME.
struct UserFolder {
  const char* variable;
  const char* usual_name;  // under HOME; nullptr when there is no usual place
};
constexpr UserFolder user_folders[] = {
    {"XDG_DESKTOP_DIR", "Desktop"},   {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_DOWNLOAD_DIR", "Downloads"},
    {"XDG_PICTURES_DIR", "Pictures"}, {"XDG_MUSIC_DIR", "Music"},         {"XDG_VIDEOS_DIR", "Videos"},
    {"XDG_PUBLICSHARE_DIR", "Public"}, {"XDG_TEMPLATES_DIR", "Templates"},
};

}  // namespace

std::optional<std::filesystem::path> desktop_folder() {
  if (auto desktop = xdg_variable("XDG_DESKTOP_DIR")) return desktop;
  if (auto home = home_folder()) return *home / "Desktop";
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_folder() { return home_folder(); }

std::optional<std::filesystem::path> local_app_data() {
  if (auto local = variable("LOCALAPPDATA")) return local;
  if (auto data = xdg_variable("XDG_DATA_HOME")) return data;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path default_games_root() {
  // Without any home the proposal still needs a place; the root is what
  // C:\ is to the Windows default.
  const auto home = home_folder().value_or(std::filesystem::path("/"));
  return home / "Juegos" / "";
}

std::vector<ProtectedLocation> protected_locations() {
  std::vector<ProtectedLocation> locations;
  if (auto home = variable("HOME")) locations.push_back({"HOME", *home});
  for (const auto& folder : user_folders) {
    std::optional<std::filesystem::path> path = xdg_variable(folder.variable);
    if (!path) path = user_dirs_entry(folder.variable);
    if (!path) {
      if (auto home = home_folder()) path = *home / folder.usual_name;
    }
    if (path) locations.push_back({folder.variable, std::move(*path)});
  }
  for (const std::string_view tree : {"/", "/usr", "/etc", "/var", "/opt", "/boot"}) {
    locations.push_back({std::string(tree), std::filesystem::path(tree)});
  }
  return locations;
}

}  // namespace ky::platform
