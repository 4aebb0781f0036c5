#pragma once
// What kyctl checks of a content release before players meet it, through
// the installer's own code: the manifest fetched as the installer fetches
// it (or read from the store), its digest against the block's
// contentSha256, the strict reader, and every chunk it names present at the
// place the installer will ask for it, with the size the manifest gives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.h"

namespace ky::kyctl {

struct ContentReport {
  std::vector<std::string> problems;  // each would stop every player's installation
  std::optional<std::string> manifest_sha256;  // what the manifest's bytes hash to, once read
  bool manifest_valid = false;  // the digest is the block's and the strict reader takes it
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;        // distinct chunks the manifest names
  std::uint64_t stored_bytes = 0;  // those chunks as stored
  std::uint64_t bad_chunks = 0;    // missing or of another size; only the first few are listed
};

// The chunks named one by one in the problems at most; the rest are counted.
inline constexpr std::size_t listed_chunk_problems = 10;

// The release at the configuration's contentUrl: the manifest through the
// installer's fetcher, then a HEAD for each chunk at the URL the installer
// resolves for it.
ContentReport check_content_server(const config::RuntimeInstallerConfig& configuration);

// The release in a store on disk: `manifest` is the manifest's file, its
// chunks at chunks/<sha256> beside it.
ContentReport check_content_store(const std::filesystem::path& manifest, std::string_view expected_sha256);

}  // namespace ky::kyctl
