// Facts about the running process.
#include "platform/process.h"

#include "platform/win32/win32_text.h"

namespace ky::platform {

Outcome<std::filesystem::path> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return fail(win32::last_error_text());
    if (got < path.size()) {
      path.resize(got);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) return fail(win32::error_text(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace ky::platform
