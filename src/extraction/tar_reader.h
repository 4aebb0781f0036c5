#pragma once
// A streaming tar reader: ustar headers, GNU long names and long link names,
// POSIX extended headers ("path", "linkpath", "size", "mtime"; global headers
// read and ignored), base-256 numbers. It holds one header and at most one
// extended name in memory; entry data is handed out in the source's pieces.
// Reading stops at the end-of-archive marker (the first all-zero header);
// whatever follows it is never read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "extraction/byte_source.h"

namespace ky::extraction {

enum class EntryKind {
  file,
  directory,
  symlink,
  hard_link,
  other,  // devices, FIFOs, and kinds this reader does not unpack
};

struct TarEntry {
  std::string path;  // bytes as stored, after long-name and extended-header processing
  std::string link_target;
  EntryKind kind = EntryKind::other;
  char type_flag = '0';
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t modified = 0;  // seconds since 1970
};

class TarReader {
 public:
  // Long names and extended headers above this size are refused rather
  // than held in memory.
  static constexpr std::uint64_t metadata_limit = 1 << 20;

  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, skipping whatever data of the previous one was not read;
  // nullopt at the end of the archive. Errors are the reader's own texts (or
  // the source's, unchanged).
  Outcome<std::optional<TarEntry>> next_entry();

  // The next piece of the current entry's data; empty once all of it has
  // been read.
  Outcome<std::span<const std::byte>> read_data();

 private:
  struct Pending;
  Outcome<bool> read_block(std::span<std::byte, 512> block);
  Outcome<void> skip(std::uint64_t count);
  Outcome<std::string> read_metadata(std::uint64_t size);
  Outcome<std::span<const std::byte>> take(std::uint64_t limit);

  ByteSource& source_;
  std::span<const std::byte> chunk_;
  std::uint64_t offset_ = 0;  // bytes of the tar stream consumed so far
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_left_ = 0;
  bool ended_ = false;
};

}  // namespace ky::extraction
