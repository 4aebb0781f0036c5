#pragma once
// JSON readers for files that come from outside: a key given twice is an
// error instead of the last one silently winning.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/outcome.h"

namespace ky {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed) that must be
// an object. Rejects duplicate keys at any depth. The error is the parser's
// message.
Outcome<Json> parse_strict_json_object(std::string_view text);

// Field access with the messages a typed reader gives. `object` must be an
// object.
Outcome<const Json*> required_field(const Json& object, std::string_view key);
Outcome<std::string> required_string(const Json& object, std::string_view key);
Outcome<std::uint64_t> required_unsigned(const Json& object, std::string_view key, std::uint64_t max);

}  // namespace ky
