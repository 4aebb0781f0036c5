#pragma once
// The installer's command table: the fourteen commands the wizard page
// calls, with their argument rules and the thread each runs on. The same
// table serves the window and `kyctl bridge`.
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

#include "common/progress.h"
#include "config/runtime_config.h"
#include "extraction/extract_package.h"
#include "pipeline/previous_install_removal.h"
#include "bridge/command_table.h"
#include "transfer/download_engine.h"
#include "transfer/timing.h"

namespace ky::shell {

struct CommandTiming {
  // Between raising the abort flag and ending the process: time for the
  // download to write what it holds and for the extraction to stop between
  // entries.
  std::chrono::milliseconds abort_grace{200};
};

// Ends the process with `status` at once: the one place where the programs
// end early. Exit handlers are not run: an installation thread may still be
// using what they would tear down, and everything worth keeping is already
// in the installation folder.
void end_process_at_once(int status);
using ProcessEnd = std::function<void(int status)>;

// What the commands work with. Everything referenced must outlive the table.
struct InstallerCommandContext {
  RunControl& control;
  EventEmitter& emitter;
  const config::RuntimeInstallerConfig& config;
  // The standalone uninstaller's executable, deployed by every installation.
  std::span<const std::byte> uninstaller_program;

  // The product's waits and system connections; tests pass their own.
  // An empty builder means the system's HTTPS client for `config`.
  transfer::ClientBuilder build_client{};
  transfer::TransferTiming transfer_timing{};
  extraction::ExtractTiming extract_timing{};
  pipeline::CleanRepairTiming repair_timing{};
  CommandTiming timing{};
  // How abort_app (and an installation that sees the abort) ends the
  // process; only a test's replacement returns.
  ProcessEnd end_process = end_process_at_once;
};

bridge::CommandTable installer_command_table(const InstallerCommandContext& context);

}  // namespace ky::shell
