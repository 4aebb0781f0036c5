#pragma once
// How the Win32 ports know a folder they hold: whether it is the entry a
// listing shows at a name, and the base its own entries are reached by.
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/outcome.h"

namespace ky::platform::win32 {

// Whether `held`, opened by the name `name` in the folder `parent`, is the
// entry the folder's listing shows at that name: the same file ID. A
// system that followed a link it was asked not to hands over another one.
Outcome<bool> is_entry_of(HANDLE parent, const std::wstring& name, HANDLE held);

// The folder's final path in the verbatim form with one trailing '\', the
// base its entries are reached by; a failure says that Windows could not
// tell where the folder is, never an empty base.
Outcome<std::wstring> entry_base(HANDLE folder);

}  // namespace ky::platform::win32
