#pragma once
// The text of an error that a library call (std::filesystem, mostly)
// reported as a std::error_code, for messages the player reads:
// "{description} (os error {code})" in UTF-8. On Windows the standard
// library describes a system error in the ANSI code page, which turns a
// Spanish "Violación de recurso compartido" into invalid text; the
// system's own UTF-16 description is used there instead.
#include <string>
#include <system_error>

namespace ky::platform {

std::string error_text(const std::error_code& error);

}  // namespace ky::platform
