// A system error (the category libstdc++ gives GetLastError's codes) is
// described by FormatMessageW; an errno value (the generic category) by the
// C library, whose descriptions are ASCII.
#include "platform/error_text.h"

#include "common/system_error.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return win32::error_text(static_cast<DWORD>(error.value()));
  return system_error_text(error);
}

}  // namespace ky::platform
