#pragma once
// The single steps of deleting a tree: looking at an entry without following
// a link, listing a folder, and removing one file, link or empty folder.
// Walking the tree is the caller's business; nothing here recurses, and
// nothing here ever deletes what a link points to. Errors are the system's
// text, "{description} (os error {code})".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/outcome.h"
#include "platform/file_attributes.h"

namespace ky::platform {

namespace file_attribute {
// The entry is a link (symbolic link, junction); with `directory` it is a
// link that the system treats as a folder.
inline constexpr std::uint32_t reparse_point = 0x400;
}  // namespace file_attribute

class FolderListing {
 public:
  virtual ~FolderListing() = default;
  // The full path of the next entry ("." and ".." left out); nullopt after
  // the last one.
  virtual Outcome<std::optional<std::filesystem::path>> next() = 0;
};

class FileRemoval {
 public:
  virtual ~FileRemoval() = default;

  // The attribute word of `path` itself, a link not followed. nullopt when
  // nothing is there: the entry, a folder on the way, the drive or the
  // network location does not exist.
  virtual Outcome<std::optional<std::uint32_t>> own_attributes(const std::filesystem::path& path) = 0;
  virtual Outcome<std::unique_ptr<FolderListing>> list_folder(const std::filesystem::path& folder) = 0;
  // Removes the link itself; `folder_link` says the system treats it as a
  // folder (removed as one on Windows).
  virtual Outcome<void> remove_link(const std::filesystem::path& path, bool folder_link) = 0;
  virtual Outcome<void> remove_file(const std::filesystem::path& path) = 0;
  virtual Outcome<void> remove_empty_folder(const std::filesystem::path& path) = 0;
};

// The operating system's file system.
FileRemoval& system_file_removal();

}  // namespace ky::platform
