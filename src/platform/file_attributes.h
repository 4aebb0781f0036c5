#pragma once
// The attribute word the file system keeps for a file (hidden, read-only,
// excluded from content indexing ...), with the values Windows gives them.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

namespace file_attribute {
inline constexpr std::uint32_t read_only = 0x1;
inline constexpr std::uint32_t hidden = 0x2;
inline constexpr std::uint32_t directory = 0x10;
// Reported for a file that has no other attribute; meaningless combined.
inline constexpr std::uint32_t normal = 0x80;
inline constexpr std::uint32_t not_content_indexed = 0x2000;
}  // namespace file_attribute

class FileAttributes {
 public:
  virtual ~FileAttributes() = default;

  // Errors are the system's text, "{description} (os error {code})".
  virtual Outcome<std::uint32_t> get(const std::filesystem::path& path) = 0;
  // Replaces the word. `normal` and `directory` are not settable and are
  // dropped from `attributes`.
  virtual Outcome<void> set(const std::filesystem::path& path, std::uint32_t attributes) = 0;
};

// The file system's attributes for the current user's files.
FileAttributes& system_file_attributes();

}  // namespace ky::platform
