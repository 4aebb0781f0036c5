#pragma once
// The location a path really names.
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

// The canonical absolute form of `path`, every link (and on Windows every
// junction) followed. Fails for a path that does not exist. Errors are the
// system's text, "{description} (os error {code})".
Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path);

}  // namespace ky::platform
