/*
 * Reports the uninstall job to the page: to_json builds the payload, emit_progress sends it and
 * swallows whatever is thrown, and remaining_text supplies the eta from the pace so far.
 */
#include "uninstaller/uninstall_progress.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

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

std::string remaining_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds) {
  if (done >= total || elapsed_seconds <= 0.0) return "Finalizando...";
  // With 10 of 40 entries done in 25 s this is 30 * 25 / 10 = 75, shown as "1 min 15 s restantes".
  const double estimate =
      std::ceil(static_cast<double>(total - done) * elapsed_seconds / static_cast<double>(done));
  std::uint64_t remaining = 0;
  // Casting a double this large would be undefined, so it is capped first; zero `done` divides to
  // infinity and ends here too.
  if (estimate >= 18446744073709551615.0) {
    remaining = std::numeric_limits<std::uint64_t>::max();
  } else if (estimate > 0.0) {
    remaining = static_cast<std::uint64_t>(estimate);
  }
  if (remaining > 59) return fmt::format("{} min {} s restantes", remaining / 60, remaining % 60);
  return fmt::format("{} s restantes", remaining);
}

}  // namespace ky::uninstaller
