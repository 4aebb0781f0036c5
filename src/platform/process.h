#pragma once
// Facts about the running process.
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

// Full path of the running executable (the module file name on Windows).
Outcome<std::filesystem::path> current_executable_path();

}  // namespace ky::platform
