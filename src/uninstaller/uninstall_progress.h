#pragma once
// The uninstaller's one progress event towards the page.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/progress.h"
#include "common/strict_json.h"

namespace ky::uninstaller {

inline constexpr std::string_view uninstall_progress_event = "uninstall-progress";

struct UninstallProgress {
  double progress = 0.0;  // percent of the whole job
  std::string status;     // the phase, in capitals
  std::string detail;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  std::string eta;

  bool operator==(const UninstallProgress&) const = default;
};

// The time left after `done` of `total` entries took `elapsed_seconds`, at
// the same pace: "{} s restantes", "{} min {} s restantes" from a minute on,
// "Finalizando..." at the end or before any time has passed.
std::string remaining_text(std::uint64_t done, std::uint64_t total, double elapsed_seconds);

// {"progress", "status", "detail", "processed", "total", "eta"}, in that order.
Json to_json(const UninstallProgress& progress);
// Sends one event; a page that cannot be told is not the job's problem.
void emit_progress(EventEmitter& emitter, const UninstallProgress& progress);

}  // namespace ky::uninstaller
