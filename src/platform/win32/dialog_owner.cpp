#include "platform/win32/dialog_owner.h"

#include <atomic>

namespace ky::platform::win32 {
namespace {

std::atomic<HWND>& owner() {
  static std::atomic<HWND> window{nullptr};
  return window;
}

}  // namespace

void set_dialog_owner(HWND window) { owner().store(window); }

HWND dialog_owner() { return owner().load(); }

}  // namespace ky::platform::win32
