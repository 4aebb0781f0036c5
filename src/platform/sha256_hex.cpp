/*
 * Turns a digest into text, two digits for each byte.
 */
#include <string_view>

#include "platform/sha256.h"

namespace ky::platform {

std::string sha256_hex(const Sha256Digest& digest) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::byte b : digest) {
    const auto value = std::to_integer<unsigned>(b);
    // High half first: 0x0A gives "0a", keeping its leading zero.
    text.push_back(digits[value >> 4]);
    text.push_back(digits[value & 0xFu]);
  }
  return text;
}

}  // namespace ky::platform
