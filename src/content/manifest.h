#pragma once
// The manifest of a content release: the chunks of the release's byte
// stream (every file's bytes one after the other, in the manifest's order)
// and the files cut from that stream. A file's pieces are implied: it holds
// the stream's bytes from the end of the file before it, for its size, so
// no manifest can describe overlapping or missing pieces.
//
// Layout, little-endian, nothing before or after:
//   "KYCONT01"                      8 bytes
//   chunk count, file count         u32 each
//   per chunk: SHA-256 of its bytes (32), size (u32), stored size (u32)
//   per file:  path length (u16), path (UTF-8, "/" between components),
//              size (u64), flags (u8: 1 = executable), SHA-256 (32)
// The store keeps each chunk once, as one Zstandard frame of `stored_size`
// bytes, at chunks/<hex of its SHA-256> beside the manifest.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.h"
#include "platform/sha256.h"

namespace ky::content {

inline constexpr std::string_view manifest_magic = "KYCONT01";
// What a reader takes at most: far above any client, far below what would
// let a hostile manifest make the installer reserve memory or disk it
// cannot have.
inline constexpr std::uint64_t max_manifest_bytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t max_release_bytes = 1ull << 44;  // 16 TiB
inline constexpr std::size_t max_path_bytes = 1024;
// A Zstandard frame of a chunk is never much larger than the chunk.
std::uint32_t max_stored_size(std::uint32_t chunk_size);

struct ChunkRecord {
  platform::Sha256Digest sha256{};
  std::uint32_t size = 0;
  std::uint32_t stored_size = 0;
};

struct FileRecord {
  std::string path;
  std::uint64_t size = 0;
  bool executable = false;
  platform::Sha256Digest sha256{};
};

struct ContentManifest {
  std::vector<ChunkRecord> chunks;
  std::vector<FileRecord> files;
};

// Where a chunk and a file lie in the release's byte stream.
struct Layout {
  std::vector<std::uint64_t> chunk_offsets;  // one per chunk, then the total
  std::vector<std::uint64_t> file_offsets;   // one per file, then the total
};
Layout layout_of(const ContentManifest& manifest);

std::string serialize_manifest(const ContentManifest& manifest);

// The strict reader. Accepted only when every path is a plain relative path
// in its one canonical spelling that passes the archive entries' rules and
// collides with no other (case, 8.3 aliases), no path is the installer's own
// file, every chunk holds 1 to max_chunk_size bytes with a stored size it
// can have, and the files' sizes add up to exactly the chunks'. Failures are
// refused, with the reason in the text.
Outcome<ContentManifest> parse_manifest(std::span<const std::byte> bytes);

// "chunks/<64 hex digits>", the chunk's place relative to the manifest.
std::string chunk_store_path(const platform::Sha256Digest& digest);

}  // namespace ky::content
