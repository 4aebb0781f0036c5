// A path's real location: the final path of a handle to it, every link and
// junction followed.
#include "platform/path_resolution.h"

#include "platform/win32/win32_text.h"

namespace ky::platform {

Outcome<std::filesystem::path> resolve_path(const std::filesystem::path& path) {
  win32::Handle handle(::CreateFileW(win32::verbatim(path).c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return fail(win32::last_error_text());
  return win32::final_path(handle.get());
}

}  // namespace ky::platform
