// Deletion at the next restart through the system's own list
// (MOVEFILE_DELAY_UNTIL_REBOOT). Windows keeps that list in the machine's
// part of the registry, so a user without administrator rights is refused
// (access denied); every caller ignores the failure.
#include "platform/delayed_deletion.h"

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

class Win32DelayedDeletion final : public DelayedDeletion {
 public:
  Outcome<void> schedule_delete_on_reboot(const std::filesystem::path& path) override {
    if (!::MoveFileExW(win32::verbatim(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      return fail(win32::last_error_text());
    }
    return {};
  }
};

}  // namespace

DelayedDeletion& system_delayed_deletion() {
  static Win32DelayedDeletion instance;
  return instance;
}

// Windows carries the list out itself while it starts.
std::uint64_t run_pending_deletions() { return 0; }

}  // namespace ky::platform
