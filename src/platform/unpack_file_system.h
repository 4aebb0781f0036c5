#pragma once
// What the package extraction asks of the file system. The extraction decides
// where every entry goes and checks that it stays inside the installation
// folder; this port carries out single, literal operations by name inside a
// folder it holds open. A folder is only ever entered through the open folder
// that holds it and never through a link, so an entry cannot be carried out
// of the installation folder by a link, planted before the run or while it
// goes on. Errors are the system's text, "{description} (os error {code})".
//
// Every name given here is one plain component, taken literally: the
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

class UnpackFolder {
 public:
  virtual ~UnpackFolder() = default;

  // The path it was opened by, for messages.
  virtual const std::filesystem::path& path() const = 0;

  // Creates the subfolder `name`; a real folder already there is accepted,
  // and so is a link (which open_folder then refuses); anything else is an
  // error.
  virtual Outcome<void> create_directory(const std::filesystem::path& name) = 0;

  // Opens the subfolder `name`. A link at that name is never followed: it is
  // an error, as is anything that is not a real folder.
  virtual Outcome<std::unique_ptr<UnpackFolder>> open_folder(const std::filesystem::path& name) = 0;

  // A new, empty regular file. Whatever non-folder sits at `name` (a file, a
  // link) is removed first, never followed. On the host `executable` gives
  // the file its execute bits; Windows ignores it.
  virtual Outcome<std::unique_ptr<UnpackedFile>> create_file(const std::filesystem::path& name, bool executable) = 0;

  // A symbolic link at `name` holding `target` as given; replaces a
  // non-folder already there.
  virtual Outcome<void> create_symlink(const std::filesystem::path& name, std::string_view target) = 0;

  // A second name for the regular file `existing` of the open folder
  // `source` (never a link followed); replaces a non-folder already at
  // `name`.
  virtual Outcome<void> create_hard_link(UnpackFolder& source, const std::filesystem::path& existing,
                                         const std::filesystem::path& name) = 0;

  // Renames the regular file `from` of this folder to `to` in it, replacing a
  // non-folder at `to` (a link there goes as a link, never followed).
  virtual Outcome<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

  // Sets the modification time of the entry itself, without following a link.
  virtual Outcome<void> set_modified_time(const std::filesystem::path& name, std::int64_t modified_unix_seconds) = 0;
};

class UnpackFileSystem {
 public:
  virtual ~UnpackFileSystem() = default;
  // Opens the installation folder by its path.
  virtual Outcome<std::unique_ptr<UnpackFolder>> open_target(const std::filesystem::path& folder) = 0;
  // How many files may be finished (timed and closed) at once on threads of
  // their own, while the next ones are written; 0: each on the writing
  // thread, in order. A file system whose finish touches shared state
  // without a lock keeps 0.
  virtual std::size_t parallel_closes() const { return 0; }
};

// The threads the system's file system closes on: a close on Windows waits
// for the real-time scanner, which works on many files at once.
inline constexpr std::size_t system_parallel_closes = 16;

// The operating system's file system.
UnpackFileSystem& system_unpack_file_system();

}  // namespace ky::platform
