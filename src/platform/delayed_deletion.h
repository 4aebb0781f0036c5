#pragma once
// Deletion at the next restart of the system, for files a running program
// cannot delete now (its own executable, above all). Nothing relies on it:
// whether the system honours the request depends on the user's rights, and
// every caller ignores a failure. A folder goes only if it is empty by then.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

class DelayedDeletion {
 public:
  virtual ~DelayedDeletion() = default;
  // Records `path` for deletion at the next restart. Errors are the system's
  // text, "{description} (os error {code})".
  virtual Outcome<void> schedule_delete_on_reboot(const std::filesystem::path& path) = 0;
};

// The operating system's list of deletions at restart.
DelayedDeletion& system_delayed_deletion();

// Shorthand for the system's list.
inline Outcome<void> schedule_delete_on_reboot(const std::filesystem::path& path) {
  return system_delayed_deletion().schedule_delete_on_reboot(path);
}

// Carries out the deletions asked for so far and forgets them; answers how
// many entries went. Windows does this itself while it starts, so there this
// does nothing. The host never restarts into such a pass: its uninstaller
// calls this when it starts, and an entry is deleted only while it is still
// the very file or folder that was recorded (a later one at the same path,
// such as a fresh deployment, stays).
std::uint64_t run_pending_deletions();

}  // namespace ky::platform
