// Hosts and percent-encoding.
#include <fmt/format.h>

#include "common/text.h"
#include "config/url_parts.h"
#include "config/idna.h"

namespace ky::url::detail {
namespace {

// Code points no host may hold.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case U' ': case U'#': case U'/': case U':':
    case U'<': case U'>': case U'?': case U'@': case U'[': case U'\\': case U']': case U'^': case U'|':
      return true;
    default:
      return false;
  }
}

// Domains additionally refuse controls, '%' and DEL.
bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == U'%' || c == 0x7F; }

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

// ASCII with no "xn--" label: UTS #46 would only lower-case it.
bool is_plain_ascii_domain(std::string_view domain) {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i < domain.size() && static_cast<unsigned char>(domain[i]) >= 0x80) return false;
    if (i == domain.size() || domain[i] == '.') {
      if (ascii_lower(domain.substr(label_start, i - label_start)).starts_with("xn--")) return false;
      label_start = i + 1;
    }
  }
  return true;
}

Outcome<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (const char32_t c : input) {
    if (is_forbidden_host(c)) return fail(std::string(host_char_error));
    append_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::fragment) return c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
  if (set == EncodeSet::c0_control) return false;
  if (c == U' ' || c == U'"' || c == U'#' || c == U'<' || c == U'>') return true;
  if (set == EncodeSet::query) return false;
  if (set == EncodeSet::special_query) return c == U'\'';
  if (c == U'?' || c == U'`' || c == U'{' || c == U'}') return true;
  if (set == EncodeSet::path) return false;
  return c == U'/' || c == U':' || c == U';' || c == U'=' || c == U'@' || (c >= U'[' && c <= U'^') || c == U'|';
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (const char byte : bytes) out += fmt::format("%{:02X}", static_cast<unsigned char>(byte));
}

void append_encoded(std::string& out, std::u32string_view text, EncodeSet set) {
  for (const char32_t c : text) append_encoded(out, c, set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [&](std::size_t at) {
      return at < text.size() && is_ascii_hex_digit(static_cast<unsigned char>(text[at]));
    };
    if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Outcome<std::string> parse_host(std::u32string_view input, bool special) {
  if (!input.empty() && input.front() == U'[') {
    if (input.size() < 2 || input.back() != U']') return fail(std::string(ipv6_error));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);

  // Percent-decoded bytes read as UTF-8; broken sequences become U+FFFD,
  // which no domain may hold.
  const std::string domain = utf8_lossy(percent_decode(to_utf8(input)));
  std::string ascii;
  if (is_plain_ascii_domain(domain)) {
    ascii = ascii_lower(domain);
  } else {
    auto converted = domain_to_ascii(domain);
    if (!converted) return fail(std::string(idna_error));
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return fail(std::string(idna_error));
  for (const char c : ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail(std::string(domain_char_error));
  }
  if (ends_in_a_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return fail(address.error());
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace ky::url::detail
