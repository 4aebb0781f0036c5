// The host's folders are made with the user's default mode: other accounts
// may read but never change them already, so there is nothing to add. A new
// folder of its own is closed to them altogether (mode 0700).
#include "platform/private_folders.h"

#include <sys/stat.h>

#include <system_error>

#include "common/system_error.h"
#include "platform/host/posix_error.h"

namespace ky::platform {

Outcome<void> create_private_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error));
  return {};
}

Outcome<bool> create_new_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), S_IRWXU) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(host::last_errno_text());
}

}  // namespace ky::platform
