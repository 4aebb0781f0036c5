// One installer per user session: a named mutex is the existence marker (the
// system drops it with its holder's last handle), and a second start finds
// the holder's window by its title to bring it to the front.
#include "platform/single_instance.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32InstanceGuard final : public InstanceGuard {
 public:
  explicit Win32InstanceGuard(win32::Handle mutex) : mutex_(std::move(mutex)) {}

  // The second start looks the window up itself: nothing to serve here.
  void answer_raise_requests(std::function<bool()> /*raise_window*/) override {}

 private:
  win32::Handle mutex_;
};

}  // namespace

Outcome<std::unique_ptr<InstanceGuard>> create_instance_guard(std::string_view name) {
  // Never owned, never waited on: only its existence counts.
  win32::Handle mutex(::CreateMutexW(nullptr, FALSE, win32::to_wide(name).c_str()));
  const DWORD error = ::GetLastError();
  if (!mutex.valid()) {
    // A mutex of that name made by another user's process, or another kind
    // of object by that name, still means someone holds the guard.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) return std::unique_ptr<InstanceGuard>{};
    return fail(win32::error_text(error));
  }
  if (error == ERROR_ALREADY_EXISTS) return std::unique_ptr<InstanceGuard>{};
  return std::unique_ptr<InstanceGuard>(std::make_unique<Win32InstanceGuard>(std::move(mutex)));
}

bool raise_existing_window(std::string_view /*name*/, std::string_view title) {
  HWND window = ::FindWindowW(nullptr, win32::to_wide(title).c_str());
  if (window == nullptr) return false;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

void show_message(std::string_view caption, std::string_view text) {
  ::MessageBoxW(nullptr, win32::to_wide(text).c_str(), win32::to_wide(caption).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace ky::platform
