#pragma once
// The uninstaller's four commands, the only ones its page can call:
// get_app_mode, get_runtime_installer_info, start_uninstallation and
// finish_uninstallation.
#include <atomic>
#include <filesystem>
#include <functional>

#include "common/outcome.h"
#include "common/progress.h"
#include "records/app_info.h"
#include "bridge/command_table.h"
#include "uninstaller/self_removal.h"
#include "uninstaller/uninstall_procedure.h"

namespace ky::uninstaller {

// The process-wide state of the commands: one job at a time, and
// finish_uninstallation only after a successful one.
struct UninstallerFlags {
  std::atomic<bool> busy{false};
  std::atomic<bool> completed{false};
};

// The second half of finish_uninstallation, given the uninstaller's folder.
using SelfRemoval = std::function<Outcome<void>(const std::filesystem::path& folder)>;

// The running uninstaller's own: a cleanup copy of this executable.
inline Outcome<void> hand_over_own_removal(const std::filesystem::path& folder) {
  return hand_over_self_removal(folder);
}

struct UninstallerCommandContext {
  // Where uninstall_config.json lies (the running uninstaller's folder), or
  // why it is unknown.
  Outcome<std::filesystem::path> folder;
  EventEmitter& emitter;
  UninstallerFlags& flags;
  SelfRemoval self_removal = hand_over_own_removal;
  UninstallTiming timing = {};
  UninstallPorts ports = {};
};

// The answer of get_app_mode; every problem is folded into it.
records::AppModeInfo uninstaller_app_mode(const UninstallerCommandContext& context);

// start_uninstallation's body: refuses a second job while one runs.
Outcome<UninstallSummary> start_uninstallation(const UninstallRequest& request, const UninstallerCommandContext& context);

// finish_uninstallation's body.
Outcome<void> finish_uninstallation(const UninstallerCommandContext& context);

// The table; the context must outlive it.
bridge::CommandTable uninstaller_command_table(const UninstallerCommandContext& context);

}  // namespace ky::uninstaller
