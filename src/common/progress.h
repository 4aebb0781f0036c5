#pragma once
// Progress events towards the page. Every component that reports progress
// receives an EventEmitter; none reaches for a window of its own.
#include <atomic>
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

// {"progress": ..., "status": ..., "speed": ...} in this order.
Json to_json(const InstallProgress& progress);
void emit_install_progress(EventEmitter& emitter, std::string_view status, std::string_view speed, double progress);

}  // namespace ky
