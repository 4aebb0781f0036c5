/*
 * Converts one label between Unicode and Punycode, without the "xn--" prefix, which callers add or
 * remove. Both directions walk the same state (current code point, running delta, bias) and share
 * adapt and threshold, so a change to one must be mirrored in the other. Traced both ways, "ü"
 * (0xFC) gives delta 252 - 128 = 124, written as the digits 19, 3, 0, which is "tda".
 */
#include "config/punycode.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ky::url {
namespace {

// These parameters are part of the format: with other values, labels would no longer match those
// of other implementations.
constexpr std::uint32_t base = 36;
constexpr std::uint32_t t_min = 1;
constexpr std::uint32_t t_max = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 0x80;
constexpr std::uint32_t max_value = std::numeric_limits<std::uint32_t>::max();

// Picks the bias for the next number from the size of the last one. The first delta is damped
// harder, since it also covers the jump from 0x80 to the label's script.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - t_min) * t_max) / 2) {
    delta /= base - t_min;
    k += base;
  }
  return k + (base - t_min + 1) * delta / (delta + skew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  // Testing this case first keeps the unsigned subtraction below from wrapping.
  if (k <= bias) return t_min;
  if (k >= bias + t_max) return t_max;
  return k - bias;
}

char encode_digit(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

std::uint32_t decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  // The decoder recognises a bad character by a digit that is not below base.
  return base;  // not a digit
}

}  // namespace

Outcome<std::string> punycode_encode(std::u32string_view label) {
  std::string out;
  for (const char32_t c : label) {
    if (c < initial_n) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';

  std::uint32_t n = initial_n;
  std::uint32_t delta = 0;
  std::uint32_t bias = initial_bias;
  while (handled < label.size()) {
    std::uint32_t next = max_value;
    for (const char32_t c : label) {
      // Finds the smallest code point not yet written; everything below n has been handled.
      if (c >= n && c < next) next = c;
    }
    // Dividing the room left tests the product before it can wrap.
    if (next - n > (max_value - delta) / (handled + 1)) return fail("punycode overflow");
    delta += (next - n) * (handled + 1);
    n = next;
    for (const char32_t c : label) {
      // Each smaller code point passed is one more insertion position to skip; zero after the
      // increment means wraparound.
      if (c < n && ++delta == 0) return fail("punycode overflow");
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = threshold(k, bias);
        // A digit below the threshold ends the number, so no separator is needed.
        if (q < t) break;
        out += encode_digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += encode_digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

Outcome<std::u32string> punycode_decode(std::string_view encoded) {
  std::u32string out;
  // The last hyphen counts, because the ASCII part may hold hyphens itself. A hyphen at position 0
  // is not a delimiter and fails later as a digit.
  const std::size_t delimiter = encoded.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (const char c : encoded.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= initial_n) return fail("punycode: non-ASCII basic code point");
      out += static_cast<char32_t>(c);
    }
    in = delimiter + 1;
  }

  std::uint32_t n = initial_n;
  std::uint32_t i = 0;
  std::uint32_t bias = initial_bias;
  while (in < encoded.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= encoded.size()) return fail("punycode: truncated number");
      const std::uint32_t digit = decode_digit(encoded[in++]);
      if (digit >= base) return fail("punycode: invalid digit");
      if (digit > (max_value - i) / w) return fail("punycode overflow");
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > max_value / (base - t)) return fail("punycode overflow");
      w *= base - t;
    }
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    // i is at least 1 after an insertion, so old_i is 0 only for the first number.
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > max_value - n) return fail("punycode overflow");
    // i holds two things: how far n advances (quotient) and where to insert (remainder). With
    // "tda", i is 124 and length 1, so n becomes 252 at position 0.
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return fail("punycode: not a scalar value");
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace ky::url
