#pragma once
// Builds a client package (.tar.zst) from a folder: every folder and regular
// file below it, in name order, with paths relative to it.
#include <cstdint>
#include <filesystem>

#include "common/outcome.h"

namespace ky::extraction {

struct PackSummary {
  std::uint64_t folders = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // file data before compression
};

// Refuses what the installer would refuse once the package is unpacked,
// through the installer's own rules: names it does not unpack (entry_path.h),
// names one Windows folder takes for one (name_collisions.h), links and other
// kinds (a client package holds folders and regular files only), and a
// missing or empty Launcher.exe at the top. A refusal lists every problem,
// one a line, and writes nothing. The package is written beside `output`
// and renamed over it once complete, so a failure leaves `output` as it was.
// `output` is skipped if it lies in `folder`.
Outcome<PackSummary> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& output, int level);

}  // namespace ky::extraction
