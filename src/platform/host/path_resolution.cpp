#include "platform/path_resolution.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "platform/host/posix_error.h"

namespace ky::platform {

Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(host::last_errno_text());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// The host's volumes are mounted folders: a path's own "not found" (or a
// file where a folder should be) is an answer; anything else is not.
PathPresence path_presence(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? PathPresence::folder : PathPresence::file;
  return errno == ENOENT || errno == ENOTDIR ? PathPresence::missing : PathPresence::unknown;
}

}  // namespace ky::platform
