#pragma once
// What the subcommands that move a package share with the installer's
// window: one progress line on the terminal instead of the page, Ctrl+C as
// the page's cancel, and the transfer's waits shortened for tests.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/progress.h"
#include "connections/connection_growth.h"
#include "transfer/timing.h"

namespace ky::kyctl {

// The process's pause and abort flags, as the installer has them.
RunControl& run_control();

// Ctrl+C behaves like the installer's cancel: the abort flag goes up (and
// the pause flag down, so a paused step notices), the running phase gets
// 200 ms to save what it holds, then the process ends with status 0
// whatever it is doing (waiting to retry, say).
void cancel_on_interrupt();

// One terminal line (standard error), redrawn when the shown percentage
// moves, when something other than the download speaks, or ten times a
// second for the speed; never once per event, which would make the
// terminal the bottleneck of a fast line.
class TerminalProgress final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override;

  std::uint64_t events() const { return events_; }
  bool drawn() const { return shown_tenths_ >= 0; }

 private:
  static constexpr auto redraw_interval = std::chrono::milliseconds(100);
  std::uint64_t events_ = 0;
  long long shown_tenths_ = -1;
  std::chrono::steady_clock::time_point shown_at_{};
};

// Applies one "--wait NAME=MS" (probe-head, probe-range, head, silence,
// retry, pause, calibration, speed-window); false for anything else.
bool set_wait(transfer::TransferTiming& timing, std::string_view setting);
// "MAX[,SAMPLE_MS[,MIN_SPLIT_BYTES]]": the connections' growth for one run.
bool set_connections(connections::ConnectionPolicy& policy, std::string_view setting);

}  // namespace ky::kyctl
