#pragma once
// The location a path really names.
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

// The canonical absolute form of `path`, every link (and on Windows every
// junction) followed. Fails for a path that does not exist. Errors are the
// system's text, "{description} (os error {code})".
Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// What stands at a path, links followed. `missing` only when the system
// says that nothing is there while the path's volume answers; a volume that
// is away (an unplugged drive, a letter that maps nowhere, a share out of
// reach) or locked, and any other failure, leave it `unknown`.
enum class PathPresence { file, folder, missing, unknown };
PathPresence path_presence(const std::filesystem::path& path);

}  // namespace ky::platform
