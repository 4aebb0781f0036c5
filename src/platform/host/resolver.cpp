// getaddrinfo, the resolver behind every program on the host.
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/system_error.h"
#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

// Expects an IPv4 or IPv6 entry: whatever is not AF_INET is read as IPv6, so resolve filters the
// families first. An address that cannot be converted gives an empty string.
std::string address_text(const addrinfo& entry) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  // Copied out rather than cast: sockaddr carries no alignment promise.
  const char* result = nullptr;
  if (entry.ai_family == AF_INET) {
    sockaddr_in address{};
    std::memcpy(&address, entry.ai_addr, sizeof address);
    result = ::inet_ntop(AF_INET, &address.sin_addr, text.data(), static_cast<socklen_t>(text.size()));
  } else {
    sockaddr_in6 address{};
    std::memcpy(&address, entry.ai_addr, sizeof address);
    result = ::inet_ntop(AF_INET6, &address.sin6_addr, text.data(), static_cast<socklen_t>(text.size()));
  }
  if (result == nullptr) return {};
  return text.data();
}

// Keeps no state between calls, so the single shared instance needs no lock of its own.
class SystemResolver final : public Resolver {
 public:
  Outcome<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
      // EAI_SYSTEM means the real reason is in errno, which must be read before another call
      // changes it.
      if (status == EAI_SYSTEM) return fail(host::last_errno_text());
      return fail(system_error_text(::gai_strerror(status), status));
    }
    // Frees the whole list on every way out. The loop only borrows its entries, and the results
    // hold their own copies of the text.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    std::vector<ResolvedAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      auto text = address_text(*entry);
      if (text.empty()) continue;
      addresses.push_back({entry->ai_family == AF_INET ? ResolvedAddress::Family::ipv4 : ResolvedAddress::Family::ipv6,
                           std::move(text)});
    }
    // Keeps the order getaddrinfo chose. The list can be empty even on success, when every entry
    // was skipped.
    return addresses;
  }
};

}  // namespace

Resolver& system_resolver() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace ky::platform
