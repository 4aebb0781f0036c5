#pragma once
// The operating system's name resolver, the one every program on the
// machine uses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"

namespace ky::platform {

struct ResolvedAddress {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::string text;  // dotted-decimal, or the IPv6 text form without brackets
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every stream address of `host` for `port`, in the order the system gives
  // them. `host` may be a literal (an IPv6 literal without brackets). Errors
  // are the system's text, "{description} (os error {code})".
  virtual Outcome<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) = 0;
};

Resolver& system_resolver();

}  // namespace ky::platform
