#include "uninstaller/uninstall_progress.h"

namespace ky::uninstaller {

Json to_json(const UninstallProgress& progress) {
  Json json = Json::object();
  json["progress"] = progress.progress;
  json["status"] = progress.status;
  json["detail"] = progress.detail;
  json["processed"] = progress.processed;
  json["total"] = progress.total;
  json["eta"] = progress.eta;
  return json;
}

void emit_progress(EventEmitter& emitter, const UninstallProgress& progress) {
  try {
    emitter.emit(uninstall_progress_event, to_json(progress));
  } catch (...) {
    // Building the payload can only fail for lack of memory; the job goes on.
  }
}

}  // namespace ky::uninstaller
