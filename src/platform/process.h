#pragma once
// Facts about the running process.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

// Full path of the running executable (the module file name on Windows).
Outcome<std::filesystem::path> current_executable_path();

// The running process's identifier.
std::uint32_t current_process_id();

}  // namespace ky::platform
