#pragma once
// The window that prompts a command raises belong to (the client's
// elevation prompt): without an owner such a prompt may open behind the
// program's window. Set by the window while it exists; none otherwise.
#include <windows.h>

namespace ky::platform::win32 {

void set_dialog_owner(HWND window);
HWND dialog_owner();

}  // namespace ky::platform::win32
