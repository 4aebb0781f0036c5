#include "common/system_error.h"

#include <fmt/format.h>

#include "common/text.h"

namespace ky {

std::string system_error_text(std::string_view description, int code) {
  return fmt::format("{} (os error {})", description, code);
}

std::string system_error_text(const std::error_code& error) {
  return system_error_text(utf8_lossy(error.message()), error.value());
}

}  // namespace ky
