#pragma once
// Progress events towards the page. Every component that reports progress
// receives an EventEmitter; none reaches for a window of its own.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "common/strict_json.h"

namespace ky {

inline constexpr std::string_view install_progress_event = "install-progress";
inline constexpr std::string_view extracting_file_event = "fichero-extrayendo";

// The shell's event channel. Sending never fails towards the caller and
// never waits for the page; it may be called from any thread.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) noexcept = 0;
};

// The pause and abort flags of a run, shared by the driver, the transfer and
// the extraction (and raised by the page's commands).
struct RunControl {
  std::atomic<bool> pause{false};
  std::atomic<bool> abort{false};
};

struct InstallProgress {
  double progress = 0.0;
  std::string status;
  std::string speed;
};

// Passes every event on, with the progress of install-progress never below
// the highest sent before: a download that starts again from byte 0, or an
// extraction whose first figure is below the start event's, leaves the
// player's bar where it was. The other fields go as they came.
class ForwardProgress final : public EventEmitter {
 public:
  explicit ForwardProgress(EventEmitter& next) : next_(next) {}
  void emit(std::string_view event, const Json& payload) noexcept override;

 private:
  EventEmitter& next_;
  std::mutex mutex_;
  double highest_ = 0.0;
};

// {"progress": ..., "status": ..., "speed": ...} in this order.
Json to_json(const InstallProgress& progress);
void emit_install_progress(EventEmitter& emitter, std::string_view status, std::string_view speed, double progress);

}  // namespace ky
