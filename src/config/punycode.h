#pragma once
// The Punycode transfer encoding of international domain labels (the part
// after "xn--"). Portable: every IDNA port needs it around its own library.
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::url {

// Encodes a label of Unicode scalar values. Fails only on arithmetic
// overflow, which needs labels far longer than any host name.
Outcome<std::string> punycode_encode(std::u32string_view label);

// Decodes the text after "xn--". Fails on a non-ASCII or invalid digit, a
// truncated number, overflow, or a result that is not a scalar value above
// the ASCII range.
Outcome<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace ky::url
