#pragma once
// Writes client packages' tar streams: GNU format (a long-name entry in front
// of any path over 100 bytes, base-256 for numbers octal cannot hold), paths
// with forward slashes, folders and regular files only, owner and group 0.
#include <cstdint>
#include <span>
#include <string_view>

#include "extraction/byte_source.h"

namespace ky::extraction {

class TarWriter {
 public:
  explicit TarWriter(OutputStream& out) : out_(out) {}

  // `path` without a trailing slash; the writer adds it.
  Outcome<void> add_directory(std::string_view path, std::int64_t modified);
  // Starts a file of exactly `size` bytes, given through write_data.
  Outcome<void> begin_file(std::string_view path, std::uint64_t size, bool executable, std::int64_t modified);
  Outcome<void> write_data(std::span<const std::byte> data);
  // The end-of-archive marker. The last file must be complete.
  Outcome<void> finish();

 private:
  Outcome<void> write_header(std::string_view path, char type_flag, std::uint64_t size, std::uint32_t mode,
                             std::int64_t modified);
  Outcome<void> end_file();

  OutputStream& out_;
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_ = 0;
};

}  // namespace ky::extraction
