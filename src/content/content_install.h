#pragma once
// Building a client folder from a content release: the manifest fetched and
// checked against the digest the installer was given, then every file the
// folder lacks written from chunks found on disk (the folder itself, an
// earlier version's folder) or downloaded, each chunk checked against its
// name and each file against its size and SHA-256.
//
//   clean:  the files a journal of this release says are in place stay;
//           the rest is written.
//   update: as clean, into the new folder, reusing every chunk the previous
//           folder holds (read, never changed).
//   repair: everything but the release's files and the installer's own goes;
//           each file that verifies stays; the rest is rebuilt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "common/progress.h"
#include "content/chunk_fetcher.h"
#include "content/manifest.h"
#include "platform/unpack_file_system.h"
#include "removal/entry_removal.h"

namespace ky::content {

enum class ContentMode { clean, update, repair };

struct ContentRequest {
  std::filesystem::path target;
  ContentMode mode = ContentMode::clean;
  std::optional<std::filesystem::path> previous;
  std::string manifest_url;
  std::string manifest_sha256;  // lower-case hexadecimal
};

struct ContentRun {
  EventEmitter& emitter;
  RunControl& control;
  ChunkFetcher& fetcher;
  std::function<void(std::string_view)> log = [](std::string_view) {};
  platform::UnpackFileSystem* file_system = nullptr;  // the system's when null
  removal::RemovalPorts removal{};
};

struct BuiltRelease {
  std::vector<std::string> files;  // the release's paths, in manifest order
  std::uint64_t downloaded_bytes = 0;  // chunk bytes as stored
  std::uint64_t reused_bytes = 0;      // chunk bytes found on disk
  std::uint64_t kept_files = 0;        // files already in place
};

inline constexpr std::string_view manifest_mismatch_text =
    "El manifiesto del contenido descargado no coincide con el publicado para este instalador.";

// The URL of a chunk: the manifest URL's folder, then chunk_store_path.
std::string chunk_url(std::string_view manifest_url, const platform::Sha256Digest& digest);

// The manifest's bytes as the installer fetches them, unchecked: an open
// range of at most max_manifest_bytes.
Outcome<std::vector<std::byte>> fetch_manifest_bytes(ChunkFetcher& fetcher, std::string_view url);

Outcome<ContentManifest> fetch_content_manifest(ChunkFetcher& fetcher, std::string_view url,
                                                std::string_view expected_sha256);

// The release's size on disk, for the required-space probe.
std::uint64_t release_size(const ContentManifest& manifest);

Outcome<BuiltRelease> build_release(const ContentRequest& request, const ContentManifest& manifest, ContentRun& run);

}  // namespace ky::content
