#pragma once
// What the package extraction asks of the file system. The extraction decides
// where every entry goes and checks that it stays inside the installation
// folder; this port only carries out single, literal operations on absolute
// paths. Errors are the system's text, "{description} (os error {code})".
//
// Every component of a path given here is a plain name, taken literally: the
// Windows implementation must use verbatim (\\?\) paths so that the system
// does not reinterpret names such as ".. ", "name." or "CON" on its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/outcome.h"

namespace ky::platform {

// A regular file being written. Dropping it without `finish` closes it and
// leaves whatever was written.
class UnpackedFile {
 public:
  virtual ~UnpackedFile() = default;
  virtual Outcome<void> write(std::span<const std::byte> data) = 0;
  // Applies the modification time (seconds since 1970, UTC) and closes.
  virtual Outcome<void> finish(std::int64_t modified_unix_seconds) = 0;
};

class UnpackFileSystem {
 public:
  virtual ~UnpackFileSystem() = default;

  // The location a path really names, every link followed. Fails when it
  // does not exist.
  virtual Outcome<std::filesystem::path> real_path(const std::filesystem::path& path) = 0;

  // Creates one folder whose parent exists. An existing folder (or a link to
  // one) is accepted; anything else already there is an error.
  virtual Outcome<void> create_directory(const std::filesystem::path& path) = 0;

  // A new, empty regular file in an existing folder. Whatever non-folder sits
  // at `path` (a file, a link) is removed first, never followed. On the host
  // `executable` gives the file its execute bits; Windows ignores it.
  virtual Outcome<std::unique_ptr<UnpackedFile>> create_file(const std::filesystem::path& path, bool executable) = 0;

  // A symbolic link at `path` holding `target` as given; replaces a
  // non-folder already there.
  virtual Outcome<void> create_symlink(const std::filesystem::path& path, std::string_view target) = 0;

  // A second name for the regular file `existing` (never a link followed);
  // replaces a non-folder already at `path`.
  virtual Outcome<void> create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path) = 0;

  // Sets the modification time of `path` itself, without following a link.
  virtual Outcome<void> set_modified_time(const std::filesystem::path& path, std::int64_t modified_unix_seconds) = 0;
};

// The operating system's file system.
UnpackFileSystem& system_unpack_file_system();

}  // namespace ky::platform
