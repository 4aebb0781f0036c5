#pragma once
// The Content-Range of a 206 answer, read strictly: a server that describes
// its bytes in any other form is not trusted with the package.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ky::transfer {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// "bytes FIRST-LAST/TOTAL" with decimal 64-bit numbers (one leading '+'
// tolerated on each). Only visible ASCII and tabs are accepted at all;
// "*", spaces or a missing part make the value unreadable.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace ky::transfer
