#pragma once
// The text a message shows for a failed operating-system call:
// "{description} (os error {code})".
#include <string>
#include <string_view>
#include <system_error>

namespace ky {

std::string system_error_text(std::string_view description, int code);
// Uses the error code's own message as the description.
std::string system_error_text(const std::error_code& error);

}  // namespace ky
