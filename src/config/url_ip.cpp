// IPv4 and IPv6 host addresses: the forms browsers accept and the canonical
// text they print.
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/url_parts.h"

namespace ky::url::detail {
namespace {

// Far above any valid part; parts are clamped here so long digit runs fail
// the range checks instead of wrapping.
constexpr std::uint64_t number_cap = std::uint64_t{1} << 40;

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, hexadecimal after "0x", octal after
// a leading zero; "0x" alone is zero.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const auto code = static_cast<char32_t>(static_cast<unsigned char>(c));
    const bool digit = radix == 16 ? is_ascii_hex_digit(code) : (c >= '0' && c < static_cast<char>('0' + radix));
    if (!digit) return std::nullopt;
    value = std::min(value * radix + hex_value(code), number_cap);
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Outcome<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(ipv4_error));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail(std::string(ipv4_error));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(ipv4_error));
  }
  // The last part fills every byte the earlier parts left.
  const std::size_t last_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * last_bytes))) return fail(std::string(ipv4_error));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

Outcome<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view text) {
  std::array<unsigned, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> char32_t { return i < text.size() ? text[i] : 0xFFFFFFFF; };
  const auto failure = [] { return fail(std::string(ipv6_error)); };

  if (at(0) == U':') {
    if (at(1) != U':') return failure();
    pointer = 2;
    compress = ++piece;
  }
  while (pointer < text.size()) {
    if (piece == 8) return failure();
    if (at(pointer) == U':') {
      if (compress) return failure();
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == U'.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return failure();
      pointer -= length;
      int numbers_seen = 0;
      while (pointer < text.size()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(pointer) != U'.' || numbers_seen >= 4) return failure();
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return failure();
        while (is_ascii_digit(at(pointer))) {
          const unsigned digit = hex_value(at(pointer));
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return failure();  // no leading zeros
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return failure();
          ++pointer;
        }
        pieces[piece] = pieces[piece] * 0x100 + *part;
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (at(pointer) == U':') {
      ++pointer;
      if (pointer >= text.size()) return failure();
    } else if (pointer < text.size()) {
      return failure();
    }
    pieces[piece] = value;
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure();
  }
  std::array<std::uint16_t, 8> address{};
  for (std::size_t i = 0; i < 8; ++i) address[i] = static_cast<std::uint16_t>(pieces[i]);
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace ky::url::detail
