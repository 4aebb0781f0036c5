#pragma once
// Deleting entries, paths and folder contents, and stopping the client
// processes that hold them: what the clean repair and the uninstaller remove
// with. Deletion never follows a link: a link is removed as a link.
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/outcome.h"
#include "platform/file_removal.h"
#include "platform/processes.h"

namespace ky::removal {

// The system facilities the removal works through; tests put their own in.
struct RemovalPorts {
  platform::FileRemoval& files = platform::system_file_removal();
  platform::Processes& processes = platform::system_processes();
};

// Ends every Main.exe or Launcher.exe whose executable lies inside `folder`
// (taken as passed, not resolved), and waits for each to have ended, all
// within `exit_wait`. One that Windows does not let us end (it runs as
// administrator) is the failure, naming it; the others' failures are
// ignored, and a process still ending when the wait is over shows later,
// in the text of the file it holds.
Outcome<void> stop_client_processes(const std::filesystem::path& folder, const RemovalPorts& ports = {},
                                    std::chrono::milliseconds exit_wait = std::chrono::milliseconds(10'000));

// The two failure texts in which the clean repair and the uninstaller word
// the same removal differently; each holds two {}: the path, then the
// system's text.
struct RemovalTexts {
  std::string_view unlock = "No se pudo habilitar la eliminación de {}: {}";
  std::string_view link = "No se pudo eliminar el vínculo {}: {}";
};

// Calls `visit` with the name of each entry of the open `folder`, in listing
// order, and stops at its first failure. A folder that cannot be read fails
// with "No se pudo leer {}: {}".
Outcome<void> for_each_entry(platform::OpenFolder& folder,
                             const std::function<Outcome<void>(const std::filesystem::path&)>& visit);

// What a removal does with a real folder it meets at the name it was given.
enum class FolderAtName { remove_tree, leave };

// Deletes the entry `name` of the open folder `parent`, a folder with
// everything in it (unless `at_name` leaves folders alone); a link is deleted
// as a link, never followed, and so is a folder swapped for a link while the
// removal runs. Nothing there counts as deleted. The tree is walked without
// recursion, every subfolder opened through the one that holds it.
Outcome<void> remove_entry(platform::OpenFolder& parent, const std::filesystem::path& name,
                           const RemovalTexts& texts = {}, FolderAtName at_name = FolderAtName::remove_tree);

// Opens `folder` by its path (links on the way followed, as the path says)
// or, where the system cannot hold it by its path (Wine gives up on folders
// past some 255 characters), through the nearest folder above it that
// opens, one name at a time. A missing folder or a file on the way is said
// as such; a link on the way is never walked through.
Outcome<platform::OpenedFolder> open_way(const std::filesystem::path& folder, const RemovalPorts& ports = {});

// The attribute word of the entry at `path` itself (a link not followed),
// looked at through the folder that holds it; nullopt when nothing stands
// there, or when a folder on its way is missing or is not a folder at all.
Outcome<std::optional<std::uint32_t>> entry_at(const std::filesystem::path& path, const RemovalPorts& ports = {});

// Deletes the path, a folder with everything in it, through the folder that
// holds it (opened by its path, as the caller checked it). A path that does
// not exist counts as deleted.
Outcome<void> remove_path(const std::filesystem::path& path, const RemovalPorts& ports = {},
                          const RemovalTexts& texts = {});

// Deletes every top-level entry of the open `folder` whose path is not one
// of `keep` (compared by path key, so the letter case on disk does not
// matter).
Outcome<void> empty_folder_except(platform::OpenFolder& folder, std::span<const std::filesystem::path> keep);
Outcome<void> empty_folder_except(const std::filesystem::path& folder, std::span<const std::filesystem::path> keep,
                                  const RemovalPorts& ports = {});

}  // namespace ky::removal
