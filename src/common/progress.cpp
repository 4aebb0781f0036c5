#include "common/progress.h"

namespace ky {

Json to_json(const InstallProgress& progress) {
  Json json = Json::object();
  json["progress"] = progress.progress;
  json["status"] = progress.status;
  json["speed"] = progress.speed;
  return json;
}

void emit_install_progress(EventEmitter& emitter, std::string_view status, std::string_view speed, double progress) {
  try {
    emitter.emit(install_progress_event, to_json(InstallProgress{progress, std::string(status), std::string(speed)}));
  } catch (...) {
    // Progress is best-effort: the installation never waits for the page.
  }
}

}  // namespace ky
