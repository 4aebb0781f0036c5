#pragma once
// The single steps of deleting a tree, each one relative to a folder that is
// already open: looking at an entry without following a link, opening a
// subfolder without following a link, and removing one file, link or empty
// folder by its name in that folder. A folder, once open, stays the folder
// that was checked even if its path is changed under us, so nothing is ever
// deleted by following a path that was looked at earlier. Walking the tree is
// the caller's business; nothing here recurses, and nothing here ever deletes
// what a link points to. Errors are the system's text,
// "{description} (os error {code})".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "common/outcome.h"
#include "platform/file_attributes.h"

namespace ky::platform {

namespace file_attribute {
// The entry is a link (symbolic link, junction); with `directory` it is a
// link that the system treats as a folder.
inline constexpr std::uint32_t reparse_point = 0x400;
// The entry is neither a file, a folder nor a link: a pipe, a socket or a
// device on the host. Windows keeps the value for itself; no entry of its
// file systems carries it.
inline constexpr std::uint32_t device = 0x40;
}  // namespace file_attribute

class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // The name of the next entry ("." and ".." left out); nullopt after the
  // last one.
  virtual Outcome<std::optional<std::filesystem::path>> next() = 0;
};

class OpenFolder;

// What opening a subfolder found at that name.
struct NotAFolder {
  std::uint32_t attributes;  // a link or a file stands there now
};
struct NothingThere {};
using OpenedFolder = std::variant<std::unique_ptr<OpenFolder>, NotAFolder, NothingThere>;

// A folder held open. Every name given to it is one plain component.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;

  // The path it was opened by, for messages.
  virtual const std::filesystem::path& path() const = 0;
  // Where the open folder is now, as the system names it.
  virtual Outcome<std::filesystem::path> real_path() = 0;

  virtual Outcome<std::unique_ptr<FolderListing>> list() = 0;
  // The attribute word of the entry itself, a link not followed; nullopt
  // when nothing is there.
  virtual Outcome<std::optional<std::uint32_t>> attributes(const std::filesystem::path& name) = 0;
  // Opens a subfolder; a link at that name is never followed.
  virtual Outcome<OpenedFolder> open_folder(const std::filesystem::path& name) = 0;
  // Clears the read-only attribute of a file, a link not followed.
  virtual Outcome<void> make_writable(const std::filesystem::path& name) = 0;
  // Removes the link itself; `folder_link` says the system treats it as a
  // folder (removed as one on Windows).
  virtual Outcome<void> remove_link(const std::filesystem::path& name, bool folder_link) = 0;
  virtual Outcome<void> remove_file(const std::filesystem::path& name) = 0;
  virtual Outcome<void> remove_empty_folder(const std::filesystem::path& name) = 0;
};

class FileRemoval {
 public:
  virtual ~FileRemoval() = default;
  // Opens `folder` by its path (links on the way followed, as the path
  // says); fails when it is not a folder.
  virtual Outcome<std::unique_ptr<OpenFolder>> open_folder(const std::filesystem::path& folder) = 0;
};

// The operating system's file system.
FileRemoval& system_file_removal();

}  // namespace ky::platform
