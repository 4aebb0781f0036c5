#pragma once
#include <cerrno>
#include <cstring>
#include <string>

#include "common/system_error.h"

namespace ky::platform::host {

// Same shape as a Windows error: the system's description and its number.
inline std::string errno_text(int code) { return system_error_text(std::strerror(code), code); }
inline std::string last_errno_text() { return errno_text(errno); }

}  // namespace ky::platform::host
