#pragma once
// A Windows security descriptor read into the portable form the decision of
// platform/folder_access.h takes.
#include <windows.h>

#include <string>

#include "common/outcome.h"
#include "platform/folder_access.h"

namespace ky::platform::win32 {

// Owner and access list of `descriptor`; errors are the system's text.
Outcome<FolderSecurity> folder_security_of(PSECURITY_DESCRIPTOR descriptor);

// The SID of the account this process runs as, as text ("S-1-5-21-...").
Outcome<std::string> current_user_sid_text();

}  // namespace ky::platform::win32
