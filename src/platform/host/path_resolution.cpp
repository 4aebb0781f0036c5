#include "platform/path_resolution.h"

#include <cstdlib>

#include "platform/host/posix_error.h"

namespace ky::platform {

Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(host::last_errno_text());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace ky::platform
