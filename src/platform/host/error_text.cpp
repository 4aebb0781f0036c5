#include "platform/error_text.h"

#include "common/system_error.h"

namespace ky::platform {

std::string error_text(const std::error_code& error) { return system_error_text(error); }

}  // namespace ky::platform
