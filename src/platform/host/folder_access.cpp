// The host reads a folder's owner and mode bits.
#include "platform/folder_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/posix_error.h"

namespace ky::platform {

Outcome<bool> others_can_change(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return fail(host::last_errno_text());
  return others_may_change_unix(status.st_uid, status.st_mode, ::geteuid());
}

}  // namespace ky::platform
