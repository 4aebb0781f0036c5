#pragma once
// Pieces of the URL parser shared by its state machine (url.cpp), its host
// parser (url_host.cpp) and its address parsers (url_ip.cpp). Not for use
// outside src/config/url*.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::url::detail {

// The error texts, written once.
inline constexpr std::string_view no_base_error = "relative URL without a base";
inline constexpr std::string_view empty_host_error = "empty host";
inline constexpr std::string_view port_error = "invalid port number";
inline constexpr std::string_view ipv4_error = "invalid IPv4 address";
inline constexpr std::string_view ipv6_error = "invalid IPv6 address";
inline constexpr std::string_view idna_error = "invalid international domain name";
inline constexpr std::string_view domain_char_error = "invalid domain character";
inline constexpr std::string_view host_char_error = "invalid host character";

inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
inline unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - U'0');
  return static_cast<unsigned>((c | 0x20) - U'a') + 10;
}

// The default ports of the special schemes; "file" is special without one.
inline std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
inline bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets, each a superset of the one before it except the
// fragment set, which only extends the C0 control set.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(char32_t c, EncodeSet set);
// Appends `c`, UTF-8 percent-encoded when it is in `set`.
void append_encoded(std::string& out, char32_t c, EncodeSet set);
void append_encoded(std::string& out, std::u32string_view text, EncodeSet set);
// %XX sequences become bytes; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Host parsing: the serialised host (domain, dotted IPv4, "[IPv6]", an
// opaque host or the empty string).
Outcome<std::string> parse_host(std::u32string_view input, bool special);

// Address parsers, on the host text without brackets.
bool ends_in_a_number(std::string_view domain);
Outcome<std::uint32_t> parse_ipv4(std::string_view text);
std::string serialize_ipv4(std::uint32_t address);
Outcome<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view text);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace ky::url::detail
