#pragma once
// Files with the operating system's own error texts ("... (os error N)").
// On Windows every open lets other openers read, write and delete the file
// at the same time, so the installer never blocks a player's other tools.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/outcome.h"

namespace ky::platform {

enum class OpenMode {
  read,             // existing file, read only
  append,           // write at the end, created when absent
  create_truncate,  // write from the start, created or emptied
  read_write,       // existing file, read and write, no truncation
  read_write_create,// read and write, created when absent, no truncation
  read_held,        // existing file, read only; while it is open no one may write, delete or rename it
                    // (Windows' sharing; the host has no such lock and reads it as `read`)
};

// Whether a link standing at the path itself is followed or refused.
enum class LinkAtPath { follow, refuse };

class File {
 public:
  static Outcome<File> open(const std::filesystem::path& path, OpenMode mode,
                            LinkAtPath link = LinkAtPath::follow);

  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  Outcome<std::uint64_t> size() const;
  // Reads exactly buffer.size() bytes at `offset`; a file that ends early is
  // an error.
  Outcome<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) const;
  // Reads up to buffer.size() bytes at the current position; 0 means end.
  Outcome<std::size_t> read_some(std::span<std::byte> buffer);
  // Writes everything at the current position (at the end in append mode).
  Outcome<void> write_all(std::span<const std::byte> data);
  Outcome<void> seek(std::uint64_t offset);
  Outcome<void> truncate(std::uint64_t size);
  Outcome<void> flush_to_disk();
  void close();

 private:
  struct Handle;
  explicit File(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Whole-file helpers on top of File. `limit` bounds what a reader accepts
// from outside: a larger file is an error instead of an allocation.
Outcome<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit);
Outcome<void> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> data);

// Writes `data` to a new file beside `path` and renames it over `path` once
// it is complete on disk: a failure at any point leaves the old file as it
// was (and no new file behind).
Outcome<void> replace_whole_file(const std::filesystem::path& path, std::span<const std::byte> data);

// Renames `from` to `to` in the same folder, replacing a file at `to`.
Outcome<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// What a copy does with a file already at its destination.
enum class ExistingFile { refuse, replace };

// Copies the file `from` (a link there followed) to `to`, bytes and the
// right to be started as a program. With ExistingFile::refuse anything at
// `to` fails the copy and stays as it was. On Windows both paths take the
// verbatim form, and a file another program holds for a moment is tried
// again.
Outcome<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, ExistingFile existing);

// Lets the file be started as a program. Windows decides that by the name;
// elsewhere the execute permission bits are set.
Outcome<void> make_executable(const std::filesystem::path& path);

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace ky::platform
