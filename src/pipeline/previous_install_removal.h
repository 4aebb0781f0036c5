#pragma once
// Clearing a folder for a clean repair: the client is stopped if it runs
// from there, everything but the downloaded package and the version
// manifest goes, and the manifest goes last, so that a repair interrupted
// half-way still finds a registered installation and can be started again.
// Deletion never follows a link: a link is removed as a link.
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/outcome.h"
#include "common/progress.h"
#include "config/runtime_config.h"
#include "removal/entry_removal.h"

namespace ky::pipeline {

struct CleanRepairTiming {
  // How long the ended client processes have, together, to end and let go
  // of their files before the emptying.
  std::chrono::milliseconds client_exit_wait{10'000};
};

// The whole clean-repair removal, once the package is complete in `folder`:
// the repair checks again, the progress report, stopping the client, the
// emptying, the manifest, and the log line. The first failure ends it.
Outcome<void> run_clean_repair(const std::filesystem::path& folder, EventEmitter& emitter,
                               const CleanRepairTiming& timing = {}, const removal::RemovalPorts& ports = {},
                               const config::RuntimeInstallerConfig& config = config::runtime_config());

}  // namespace ky::pipeline
