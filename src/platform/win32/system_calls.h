#pragma once
// The system calls whose rare answers decide what the ports do, reached
// through one table so that a test can give one of them the answer a real
// machine sometimes gives and Wine never does (a volume that names no final
// path, a cloud placeholder, a link refused without Developer Mode). The
// table holds the system's own functions unless a test swaps one for the
// length of a test; nothing else writes to it.
#include <windows.h>

namespace ky::platform::win32 {

struct SystemCalls {
  decltype(&::GetFinalPathNameByHandleW) get_final_path_name = ::GetFinalPathNameByHandleW;
  // An entry's own attribute word and reparse tag, by path, a link not
  // followed (FindFirstFileW's dwReserved0); false with the last error set.
  BOOL (*find_entry)(const wchar_t* path, WIN32_FIND_DATAW* found);
  decltype(&::CreateSymbolicLinkW) create_symbolic_link = ::CreateSymbolicLinkW;
};

SystemCalls& system_calls();


}  // namespace ky::platform::win32
