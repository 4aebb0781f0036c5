// Domain-to-ASCII through the system's IDNA conversion (IdnToAscii). Its
// answers are not yet checked against the URL corpus the host build is
// checked against; until they are, a name the system refuses fails closed.
#include "platform/idna.h"

#include <string>

#include "common/text.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {

Outcome<std::string> domain_to_ascii(std::string_view utf8) {
  constexpr std::string_view invalid = "invalid international domain name";
  const std::wstring wide = win32::to_wide(utf8);
  if (wide.empty()) return fail(std::string(invalid));
  std::wstring out(256, L'\0');
  int got = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), out.data(), static_cast<int>(out.size()));
  if (got == 0 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    got = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
    out.resize(static_cast<std::size_t>(got));
    got = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), out.data(), got);
  }
  if (got <= 0) return fail(std::string(invalid));
  out.resize(static_cast<std::size_t>(got));
  return ascii_lower(win32::to_utf8(out));
}

}  // namespace ky::platform
