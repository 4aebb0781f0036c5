#include "common/text.h"

#include <algorithm>
#include <array>

#include "common/unicode_tables.h"

namespace ky {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool in_ranges(const unicode_tables::CodePair* ranges, std::size_t size, char32_t c) {
  const auto* end = ranges + size;
  const auto* it = std::upper_bound(ranges, end, static_cast<std::uint32_t>(c),
                                    [](std::uint32_t value, const unicode_tables::CodePair& range) {
                                      return value < range.first;
                                    });
  return it != ranges && c <= (it - 1)->second;
}

bool is_cased(char32_t c) {
  return in_ranges(unicode_tables::cased_ranges, unicode_tables::cased_ranges_size, c);
}

bool is_case_ignorable(char32_t c) {
  return in_ranges(unicode_tables::case_ignorable_ranges, unicode_tables::case_ignorable_ranges_size, c);
}

}  // namespace

bool is_unicode_graphic(char32_t c) {
  return in_ranges(unicode_tables::graphic_ranges, unicode_tables::graphic_ranges_size, c);
}

namespace {

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* begin = unicode_tables::lower_mapping;
  const auto* end = begin + unicode_tables::lower_mapping_size;
  const auto* it = std::lower_bound(begin, end, static_cast<std::uint32_t>(c),
                                    [](const unicode_tables::CodePair& pair, std::uint32_t value) {
                                      return pair.first < value;
                                    });
  return (it != end && it->first == c) ? it->second : c;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    const unsigned char next = byte(i);
    const unsigned char lo = (k == 1) ? low : 0x80;
    const unsigned char hi = (k == 1) ? high : 0xBF;
    if (next < lo || next > hi) {
      pos = i;  // the offending byte starts the next attempt
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  pos = i;
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, replacement_character);
    }
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, replacement_character);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = 0;  // one past the last non-white scalar
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = decode_utf8(text, pos);
    if (c && is_unicode_whitespace(*c)) continue;
    if (!seen) {
      first = start;
      seen = true;
    }
    last = pos;
  }
  return seen ? text.substr(first, last - first) : std::string_view{};
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::u32string scalars;
  scalars.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) scalars.push_back(*decode_utf8(valid, pos));

  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two scalars
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
      continue;
    }
    if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      std::size_t before = i;
      while (before > 0 && is_case_ignorable(scalars[before - 1])) --before;
      std::size_t after = i + 1;
      while (after < scalars.size() && is_case_ignorable(scalars[after])) ++after;
      const bool preceded = before > 0 && is_cased(scalars[before - 1]);
      const bool followed = after < scalars.size() && is_cased(scalars[after]);
      append_utf8(out, (preceded && !followed) ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return !is_continuation(static_cast<unsigned char>(ch)); }));
}

std::string compact_error_text(std::string_view text) {
  constexpr std::size_t limit = 150;
  const std::string valid = utf8_lossy(text);
  std::string joined;
  std::size_t word_start = std::string::npos;
  const auto flush_word = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(valid, word_start, end - word_start);
    word_start = std::string::npos;
  };
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    if (is_unicode_whitespace(*decode_utf8(valid, pos))) {
      flush_word(start);
    } else if (word_start == std::string::npos) {
      word_start = start;
    }
  }
  flush_word(valid.size());

  if (count_scalars(joined) <= limit) return joined;
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept < limit; ++kept) decode_utf8(joined, pos);
  joined.resize(pos);
  return joined + "...";
}

}  // namespace ky
