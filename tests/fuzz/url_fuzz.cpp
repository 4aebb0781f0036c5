// The URL parser on arbitrary text: whatever parses serialises to printable
// ASCII that parses back to the same href.
#include <cstdint>
#include <string_view>

#include "config/url.h"

namespace {

// Longer inputs only repeat what shorter ones already reach.
constexpr std::size_t max_input = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = ky::url::parse(input);
  if (!url) return 0;
  const std::string href = url->href();
  for (const char c : href) {
    if (c < 0x20 || c > 0x7E) __builtin_trap();
  }
  const auto again = ky::url::parse(href);
  if (!again || again->href() != href) __builtin_trap();
  return 0;
}
