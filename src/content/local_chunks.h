#pragma once
// Chunks the installation need not download: places on disk where a
// chunk's bytes may be found, and reading them back, checked against the
// chunk's name before they are used. Two kinds of place: a release's own
// positions in a folder (the folder being repaired or finished), found by
// one pass that also tells which files verify; and any earlier folder, cut
// as publishing cuts (so equal content yields equal chunks whatever version
// or installer put it there).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"
#include "content/manifest.h"
#include "platform/sha256.h"

namespace ky::content {

struct FilePart {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using DigestKey = std::string;  // the 32 digest bytes
DigestKey digest_key(const platform::Sha256Digest& digest);

// Called as bytes are read, for the page's progress.
using ReadProgress = std::function<void(std::uint64_t bytes)>;

struct FolderCheck {
  std::vector<bool> file_verified;  // per file of the manifest
};

class LocalChunks {
 public:
  // Reads every file of the release at its place in `folder` that exists
  // as a regular file of its size, and tells which files hold exactly the
  // release's bytes; every chunk that lies in such files only becomes a
  // place (read and checked only if it is needed). Files in `skip` are not
  // read (and count as not verified). Stops with the aborted failure when
  // the abort flag is up.
  Outcome<FolderCheck> check_release_folder(const std::filesystem::path& folder, const ContentManifest& manifest,
                                            const Layout& layout, const std::vector<bool>& skip,
                                            RunControl& control, const ReadProgress& progress);

  // Cuts the regular files of `folder` (links passed over, the installer's
  // own files too) into chunks as publishing does, and keeps the places of
  // those in `wanted`.
  Outcome<void> add_folder_chunks(const std::filesystem::path& folder, const std::unordered_set<DigestKey>& wanted,
                                  RunControl& control, const ReadProgress& progress);

  bool has(const ChunkRecord& chunk) const { return places_.contains(digest_key(chunk.sha256)); }

  // The chunk's bytes from the first place that still holds them exactly.
  std::optional<std::vector<std::byte>> read(const ChunkRecord& chunk, platform::Sha256& hasher) const;

 private:
  std::unordered_map<DigestKey, std::vector<std::vector<FilePart>>> places_;
};

// Every regular file below `folder` in the order publishing lists them,
// links passed over; the top level's installer files left out.
std::vector<std::filesystem::path> release_order_files(const std::filesystem::path& folder);

}  // namespace ky::content
