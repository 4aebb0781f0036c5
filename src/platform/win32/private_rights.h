#pragma once
// The rights every private folder is made with, for the tests of a system
// that does not keep a folder's access list as it was set (Wine rebuilds it
// from the Unix mode bits): what was built can still be checked before it
// is applied.
#include <string>

#include "common/outcome.h"

namespace ky::platform::win32 {

// The security descriptor the folders get, built as create_private_folders
// builds it and written back as text (its access list only).
Outcome<std::wstring> private_folder_rights_text();

}  // namespace ky::platform::win32
