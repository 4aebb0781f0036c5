#pragma once
// International domain names: the host-name half of URL parsing that needs
// Unicode data the portable code does not carry.
#include <string>
#include <string_view>

#include "common/outcome.h"

namespace ky::url {

// UTS #46 ToASCII with the options browsers use for URLs: non-transitional
// processing (ß and ς survive), CheckHyphens=false, CheckBidi=true,
// CheckJoiners=true, UseSTD3ASCIIRules=false, VerifyDnsLength=false.
// `utf8` must be valid UTF-8. The result is lower-case ASCII, labels joined
// by '.'; it may still hold characters a URL host forbids (the caller
// checks those). The error is "invalid international domain name".
Outcome<std::string> domain_to_ascii(std::string_view utf8);

}  // namespace ky::url
