#include "common/progress.h"

namespace ky {

Json to_json(const InstallProgress& progress) {
  Json json = Json::object();
  json["progress"] = progress.progress;
  json["status"] = progress.status;
  json["speed"] = progress.speed;
  return json;
}

void ForwardProgress::emit(std::string_view event, const Json& payload) noexcept {
  try {
    // One at a time: the figures of two threads keep their order.
    std::lock_guard lock(mutex_);
    if (event != install_progress_event || !payload.is_object() || !payload.contains("progress") ||
        !payload["progress"].is_number()) {
      next_.emit(event, payload);
      return;
    }
    const double progress = payload["progress"].get<double>();
    if (progress >= highest_) {
      highest_ = progress;
      next_.emit(event, payload);
      return;
    }
    Json held = payload;
    held["progress"] = highest_;
    next_.emit(event, held);
  } catch (...) {
    // Progress is best-effort.
  }
}

void emit_install_progress(EventEmitter& emitter, std::string_view status, std::string_view speed, double progress) {
  try {
    emitter.emit(install_progress_event, to_json(InstallProgress{progress, std::string(status), std::string(speed)}));
  } catch (...) {
    // Progress is best-effort: the installation never waits for the page.
  }
}

}  // namespace ky
