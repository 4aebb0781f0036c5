#pragma once
// The system calls whose rare answers decide what the ports do, reached
// through one table so that a test can give one of them the answer a real
// machine sometimes gives and Wine never does (a volume that names no final
// path, a cloud placeholder, a link refused without Developer Mode, a handle
// used for something its access rights do not allow: Wine checks no rights
// on a handle, Windows refuses). The table holds the system's own functions
// unless a test swaps one for the length of a test; nothing else writes to
// it.
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <chrono>

namespace ky::platform::win32 {

struct SystemCalls {
  decltype(&::GetFinalPathNameByHandleW) get_final_path_name = ::GetFinalPathNameByHandleW;
  // An entry's own attribute word and reparse tag, by path, a link not
  // followed (FindFirstFileW's dwReserved0); false with the last error set.
  BOOL (*find_entry)(const wchar_t* path, WIN32_FIND_DATAW* found);
  decltype(&::CreateSymbolicLinkW) create_symbolic_link = ::CreateSymbolicLinkW;

  // Every file handle the ports open, and every use of one that Windows
  // checks against the rights the handle was opened with.
  decltype(&::CreateFileW) create_file = ::CreateFileW;
  decltype(&::ReOpenFile) reopen_file = ::ReOpenFile;
  decltype(&::ReadFile) read_file = ::ReadFile;
  decltype(&::WriteFile) write_file = ::WriteFile;
  decltype(&::GetFileSizeEx) get_file_size = ::GetFileSizeEx;
  decltype(&::GetFileInformationByHandle) get_file_information = ::GetFileInformationByHandle;
  decltype(&::GetFileInformationByHandleEx) get_file_information_ex = ::GetFileInformationByHandleEx;
  decltype(&::SetFileInformationByHandle) set_file_information = ::SetFileInformationByHandle;
  decltype(&::SetFileTime) set_file_time = ::SetFileTime;
  decltype(&::FlushFileBuffers) flush_file_buffers = ::FlushFileBuffers;

  // The elevated start of the client, whose prompt and owner window only a
  // real machine shows.
  decltype(&::ShellExecuteExW) shell_execute = ::ShellExecuteExW;

  // A folder's own rights, on volumes that keep any: FAT32 and exFAT
  // (memory cards, many external drives) keep none.
  decltype(&::GetVolumeInformationW) get_volume_information = ::GetVolumeInformationW;
  decltype(&::SetNamedSecurityInfoW) set_named_security = ::SetNamedSecurityInfoW;
};

SystemCalls& system_calls();

// How long a deletion, replacement or rename is tried again while another
// program (a virus scanner, the search indexer, a backup) holds the file for
// a moment: a sharing or access error is retried in these pauses until the
// budget is spent. Tests shorten it.
struct BusyFileTiming {
  std::chrono::milliseconds budget{3000};
  std::chrono::milliseconds pause{50};
};

BusyFileTiming& busy_file_timing();

// Calls `attempt` (a system call answering success as true) again while it
// fails with a sharing, lock or access error and the budget lasts; the last
// error stays set for the caller when it gives up.
template <class Attempt>
bool while_busy(Attempt attempt) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (attempt()) return true;
    const DWORD error = ::GetLastError();
    const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
    const auto timing = busy_file_timing();
    if (!busy || std::chrono::steady_clock::now() - start + timing.pause > timing.budget) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(static_cast<DWORD>(timing.pause.count()));
  }
}

}  // namespace ky::platform::win32
