#pragma once
// An event channel that keeps every event, for tests that check what the
// page would have seen.
#include <mutex>
#include <string>
#include <vector>

#include "common/progress.h"

namespace ky::test {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    const std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<RecordedEvent> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // Only the install-progress payloads, in order.
  std::vector<InstallProgress> progress() const {
    std::vector<InstallProgress> out;
    for (const auto& event : events()) {
      if (event.name != install_progress_event) continue;
      out.push_back({event.payload["progress"].get<double>(), event.payload["status"].get<std::string>(),
                     event.payload["speed"].get<std::string>()});
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace ky::test
