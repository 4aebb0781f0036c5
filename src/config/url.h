#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for absolute
// URLs (there is no base URL anywhere in the installer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::url {

struct Url {
  std::string scheme;                 // lower-case, without the ':'
  std::string username;               // percent-encoded, may be empty
  std::string password;               // percent-encoded, may be empty
  std::optional<std::string> host;    // serialised: domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path;                   // serialised path
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;// without the '#'

  // The serialisation (what a browser calls href).
  std::string href() const;
};

// Parses `input` as an absolute URL. The error is a short English
// description of the first validation failure ("relative URL without a
// base", "invalid port number", ...).
Outcome<Url> parse(std::string_view input);

}  // namespace ky::url
