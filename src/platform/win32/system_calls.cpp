/*
 * Creates each table on first use and hands out a reference to that one object, so a value changed
 * through it holds for later callers until it is changed back.
 */
#include "platform/win32/system_calls.h"

namespace ky::platform::win32 {
namespace {

BOOL find_entry_itself(const wchar_t* path, WIN32_FIND_DATAW* found) {
  HANDLE search = ::FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  ::FindClose(search);
  return TRUE;
}

}  // namespace

SystemCalls& system_calls() {
  static SystemCalls calls{.find_entry = find_entry_itself};
  return calls;
}

BusyFileTiming& busy_file_timing() {
  static BusyFileTiming timing;
  return timing;
}

}  // namespace ky::platform::win32
