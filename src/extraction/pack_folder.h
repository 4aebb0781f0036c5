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

// Links and other kinds are refused: a client package holds folders and
// regular files only. `output` is skipped if it lies in `folder`.
Outcome<PackSummary> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& output, int level);

}  // namespace ky::extraction
