#pragma once
// What an interrupted download left must be the package's own bytes: the
// partial file's first bytes, or, where its record says which ranges are
// complete (several connections wrote it), each of those ranges.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "connections/range_set.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace ky::test {

// "" when every byte the folder vouches for is the package's; else what is wrong.
inline std::string partial_problem(const std::filesystem::path& folder, const std::string& package) {
  const auto partial = folder / "cliente.tar.zst.part";
  const auto record = folder / "cliente.tar.zst.part.json";
  std::error_code error;
  if (!std::filesystem::exists(partial, error)) return "";
  const std::string bytes = read_file(partial);
  if (!std::filesystem::exists(record, error)) {
    if (bytes.size() > package.size() || bytes != package.substr(0, bytes.size())) {
      return "the partial file is not the package's beginning";
    }
    return "";
  }
  auto text = platform::read_whole_file(record, 1 << 20);
  if (!text) return "unreadable record: " + text.error().text();
  auto read = connections::record_from_json(*text);
  if (!read || !*read) return "not a record of complete ranges: " + *text;
  for (const auto& range : (*read)->complete.ranges()) {
    if (range.end > bytes.size() || range.end > package.size() ||
        bytes.compare(range.first, range.size(), package, range.first, range.size()) != 0) {
      return fmt::format("the range {}-{} the record vouches for is not the package's", range.first, range.end);
    }
  }
  return "";
}

}  // namespace ky::test
