#pragma once
// Publishing a release into a content store: the client folder's files cut
// into content-defined chunks, each chunk kept once as one Zstandard frame
// named by the SHA-256 of its bytes, and one manifest named by its own
// SHA-256. A store holds any number of releases; a new one adds only the
// chunks no earlier release had. Nothing in the store is ever rewritten, so
// a CDN may cache every object for good.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/outcome.h"

namespace ky::content {

struct PublishSummary {
  std::string manifest;  // the manifest's path inside the store
  std::string sha256;    // the manifest's digest
  std::uint64_t manifest_bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;       // chunks of the release, repeats counted once
  std::uint64_t new_chunks = 0;   // of those, the ones the store lacked
  std::uint64_t bytes = 0;        // the release's file bytes
  std::uint64_t stored_bytes = 0; // the release's chunks as stored
  std::uint64_t new_bytes = 0;    // stored bytes this run added to the store
};

// Refuses what a package refuses: links and other kinds of entry, names two
// files would share on Windows, and paths the installer would refuse.
Outcome<PublishSummary> publish_folder(const std::filesystem::path& folder, const std::filesystem::path& store,
                                       int level);

}  // namespace ky::content
