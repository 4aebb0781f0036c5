// The system's name resolver through Winsock's getaddrinfo.
#include "platform/resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32Resolver final : public Resolver {
 public:
  Outcome<std::vector<ResolvedAddress>> resolve(std::string_view host, std::uint16_t port) override {
    WSADATA data{};
    const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) return fail(win32::error_text(static_cast<DWORD>(started)));
    auto found = lookup(host, port);
    ::WSACleanup();
    return found;
  }

 private:
  static Outcome<std::vector<ResolvedAddress>> lookup(std::string_view host, std::uint16_t port) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    const std::wstring name = win32::to_wide(host);
    const std::wstring service = std::to_wstring(port);
    const int status = ::GetAddrInfoW(name.c_str(), service.c_str(), &hints, &list);
    if (status != 0) return fail(win32::error_text(static_cast<DWORD>(status)));
    std::vector<ResolvedAddress> addresses;
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
      wchar_t text[INET6_ADDRSTRLEN] = {};
      if (entry->ai_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        ::InetNtopW(AF_INET, &address->sin_addr, text, INET6_ADDRSTRLEN);
        addresses.push_back({ResolvedAddress::Family::ipv4, win32::to_utf8(text)});
      } else if (entry->ai_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        ::InetNtopW(AF_INET6, &address->sin6_addr, text, INET6_ADDRSTRLEN);
        addresses.push_back({ResolvedAddress::Family::ipv6, win32::to_utf8(text)});
      }
    }
    ::FreeAddrInfoW(list);
    return addresses;
  }
};

}  // namespace

Resolver& system_resolver() {
  static Win32Resolver instance;
  return instance;
}

}  // namespace ky::platform
