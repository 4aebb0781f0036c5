#pragma once
// Deleting inside an installation folder the uninstaller has checked. A link
// is always removed as a link: what it points to, inside the folder or
// outside, is never touched through it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "removal/entry_removal.h"

namespace ky::removal {


// Removes a file, a link (as a link, never followed) or a whole folder tree.
// A path that is not there counts as removed.
Outcome<void> remove_path_tree(const std::filesystem::path& path, const RemovalPorts& ports = {});

// A manifest entry as a plain path below the installation folder: both '\'
// and '/' separate, "." parts are dropped. A drive or share prefix, a leading
// separator, a ".." part or nothing left makes it unusable (nullopt).
std::optional<std::filesystem::path> safe_relative_path(std::string_view entry);

// Removes `relative`, a path below the open installation folder `root`,
// through the folders on its way, each opened through the one before it. A
// folder on the way that is a link (or gone) leaves the entry alone: what
// lies behind a link is not this installation's. With FolderAtName::leave a
// real folder at the path itself stays too.
Outcome<void> remove_below(platform::OpenFolder& root, const std::filesystem::path& relative,
                           FolderAtName at_name);

// Every entry under `folder` at any depth that is not a real folder: files
// and links of every kind (a folder link is taken, not entered).
Outcome<std::vector<std::filesystem::path>> collect_files(const std::filesystem::path& folder,
                                                          const RemovalPorts& ports = {});

// Removes `folder` when it is a real folder (not a link) and empty.
void remove_if_empty_folder(const std::filesystem::path& folder, const RemovalPorts& ports = {});

// Removes the empty real subfolders of `folder`, deepest first; the folder
// itself stays. Nothing here fails towards the caller.
void prune_empty_folders(const std::filesystem::path& folder, const RemovalPorts& ports = {});

// Tells whether a path below `folder` is reached through a link: a folder
// on its way (its last name aside) that is a link, or that cannot be looked
// at. Such a path names something outside the folder's own tree, which the
// uninstaller never deletes through the link. Each folder is looked at once,
// through the folder that holds it.
class LinkedWay {
 public:
  explicit LinkedWay(std::filesystem::path folder, const RemovalPorts& ports = {})
      : folder_(std::move(folder)), files_(ports.files) {}
  bool through_link(const std::filesystem::path& relative);

 private:
  enum class Way { real_folder, link, missing };
  Way look_at(const std::filesystem::path& way) const;

  std::filesystem::path folder_;
  platform::FileRemoval& files_;
  std::map<std::filesystem::path, Way> ways_;
};

// The size the entry itself occupies (a link is not followed; folders and
// links count 0); nullopt when it cannot be looked at.
std::optional<std::uint64_t> own_size(const std::filesystem::path& path, const RemovalPorts& ports = {});

}  // namespace ky::removal
