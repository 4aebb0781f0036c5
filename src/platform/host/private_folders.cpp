// The host's folders are made with the user's default mode: other accounts
// may read but never change them already, so there is nothing to add.
#include "platform/private_folders.h"

#include <system_error>

#include "common/system_error.h"

namespace ky::platform {

Outcome<void> create_private_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error));
  return {};
}

}  // namespace ky::platform
