/*
 * Settles where a clean installation lands and what to tell a player whose folder other accounts
 * can change. The chosen path is tested for breadth, protected locations and foreign contents, and
 * failing a test moves the installation to the default folder inside it. The driver calls this
 * before it creates anything, and the page's description goes through the same decision, so both
 * name the same folder for the same disk state. Nothing here writes to disk, so each answer holds
 * only for the moment it was asked.
 */
#include "pipeline/install_target.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/path_parts.h"
#include "platform/folder_access.h"
#include "platform/path_resolution.h"
#include "records/version_manifest.h"
#include "removal/entry_removal.h"
#include "transfer/download_engine.h"

namespace ky::pipeline {
namespace {

namespace fs = std::filesystem;

// What a client, or the installer on its way to one, leaves in a folder.
constexpr std::array<std::string_view, 9> installation_names = {
    records::manifest_file_name,
    "Launcher.exe",
    "Main.exe",
    transfer::package_file_name,
    transfer::partial_file_name,
    transfer::obsolete_state_file_name,
    "ky_installer_log.kyalog",
    "ky_installer_log.txt",
    created_folder_marker_name,
};

// The numbered names tried for a folder of the player's own.
constexpr int last_own_folder_number = 20;

// Where the path really leads when it is there; as written otherwise.
fs::path as_it_stands(const fs::path& path) {
  // Resolution can fail simply because the folder does not exist yet; the fallback only tidies the
  // text, so C:\a\..\b becomes C:\b without the disk being consulted.
  auto resolved = platform::resolve_path(path);
  return resolved ? std::move(*resolved) : path.lexically_normal();
}

// Being inside a protected location is fine (a game in Documents); being
// one, or holding one, is not.
bool holds_protected(const fs::path& folder, const std::vector<platform::ProtectedLocation>& locations) {
  const std::string key = installer_path_key(as_it_stands(folder));
  for (const auto& location : locations) {
    const auto resolved = platform::resolve_path(location.path);
    // The order of the arguments matters: the location is looked for inside the folder, not the
    // reverse. With Documents at D:\Mine\Documents, choosing D:\Mine answers true, while
    // D:\Mine\Documents\Game answers false.
    if (resolved && key_lies_inside(installer_path_key(*resolved), key)) return true;
  }
  return false;
}

// A lookup that fails answers false, so a path that cannot be examined counts as occupied and is
// never offered as free.
bool nothing_there(const fs::path& path) {
  auto there = removal::entry_at(path);
  return there && !*there;
}

}  // namespace

bool is_installation_folder(const fs::path& folder) {
  if (nothing_there(folder)) return true;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // The error code keeps an unreadable folder, or a file standing at this path, from throwing;
  // either one ends as a refusal.
  if (error) return false;
  if (entries == fs::directory_iterator()) return true;
  // One known name is enough, whatever else lies beside it: a client folder with the player's
  // screenshots added still counts as an installation.
  for (const auto name : installation_names) {
    if (!nothing_there(folder / path_from_utf8(name))) return true;
  }
  return false;
}

Outcome<CleanTarget> clean_install_target(const fs::path& chosen, const config::RuntimeInstallerConfig& config) {
  return clean_install_target(chosen, config, platform::protected_locations());
}

Outcome<CleanTarget> clean_install_target(const fs::path& chosen, const config::RuntimeInstallerConfig& config,
                                          const std::vector<platform::ProtectedLocation>& protected_locations) {
  // A relative folder is refused later, by whatever cannot use it.
  if (!chosen.is_absolute()) return CleanTarget{chosen, false};
  // A folder right below a drive (C:\Juegos) is too broad to be one
  // installation's: the repair and the uninstaller would refuse it.
  const bool broad = ordinary_name_count(chosen) < 2 || ordinary_name_count(as_it_stands(chosen)) < 2;
  // The folder's contents are looked at last, so a broad or protected folder is turned down even
  // when it is empty or already holds a client.
  if (!broad && !holds_protected(chosen, protected_locations) && is_installation_folder(chosen)) {
    return CleanTarget{chosen, false};
  }
  const fs::path own = chosen / path_from_utf8(config.default_install_folder);
  // There is no second fallback: an existing default folder with only foreign files stops the
  // installation, while an empty one or an earlier client is reused.
  if (!is_installation_folder(own)) {
    return fail(fmt::format("La carpeta {} ya contiene archivos que no son de Ky Arvendel. Elige otra carpeta para la "
                            "instalación.",
                            path_to_utf8_lossy(own)),
                FailureKind::refused);
  }
  return CleanTarget{own, true};
}

std::string shared_folder_text(const fs::path& shared, const std::optional<fs::path>& own) {
  const std::string start = fmt::format(
      "Otras cuentas de este equipo pueden modificar la carpeta {}: podrían cambiar los archivos del cliente o "
      "sustituir Launcher.exe por otro programa.",
      path_to_utf8_lossy(shared));
  if (!own) return start + " Elige una carpeta que solo tu cuenta pueda modificar.";
  return fmt::format("{} Instala en una carpeta propia, como {}, que el instalador creará solo para tu cuenta.", start,
                     path_to_utf8_lossy(*own));
}

std::optional<fs::path> propose_own_folder(const config::RuntimeInstallerConfig& config) {
  const auto profile = platform::profile_folder();
  // A folder made under a profile that others can change would not be the player's own, so no
  // proposal is made at all.
  if (!profile || platform::first_folder_others_can_change(*profile)) return std::nullopt;
  for (int number = 1; number <= last_own_folder_number; ++number) {
    // Number 1 is the bare default name, 2 gives "name (2)", and the last try is "name (20)".
    const std::string name =
        number == 1 ? config.default_install_folder : fmt::format("{} ({})", config.default_install_folder, number);
    const fs::path candidate = *profile / path_from_utf8(name);
    // Even an empty existing folder is skipped, unlike in a clean installation's choice: private
    // rights are given to folders the installer makes itself.
    if (nothing_there(candidate)) return candidate;
  }
  return std::nullopt;
}

Outcome<Json> describe_install_target(const fs::path& chosen, std::string_view mode,
                                      const config::RuntimeInstallerConfig& config) {
  CleanTarget target{chosen, false};
  // Other modes keep the path exactly as passed, since a repair or an update works on the folder
  // it was given.
  if (mode == "clean") {
    auto decided = clean_install_target(chosen, config);
    if (!decided) return fail(decided.error());
    target = std::move(*decided);
  }
  Json json = Json::object();
  json["targetPath"] = path_to_utf8_lossy(target.folder);
  json["ownFolder"] = target.own_folder;
  // The three keys start as null so that the page finds the same set of keys whether or not a
  // shared folder turns up.
  json["sharedFolder"] = nullptr;
  json["sharedFolderText"] = nullptr;
  json["proposedFolder"] = nullptr;
  if (const auto shared = platform::first_folder_others_can_change(target.folder)) {
    const auto own = propose_own_folder(config);
    json["sharedFolder"] = path_to_utf8_lossy(*shared);
    json["sharedFolderText"] = shared_folder_text(*shared, own);
    if (own) json["proposedFolder"] = path_to_utf8_lossy(*own);
  }
  return json;
}

}  // namespace ky::pipeline
