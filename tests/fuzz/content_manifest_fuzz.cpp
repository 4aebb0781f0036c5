// The content manifest reader on arbitrary bytes. What it accepts must only
// name paths the installation writes safely inside its folder, in their one
// spelling, with sizes that add up and stay bounded; and it must write back
// to the same bytes.
#include <string>

#include "content/chunker.h"
#include "content/manifest.h"
#include "extraction/entry_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::span(reinterpret_cast<const std::byte*>(data), size);
  const auto manifest = ky::content::parse_manifest(bytes);
  if (!manifest) return 0;
  std::uint64_t chunks = 0;
  for (const auto& chunk : manifest->chunks) {
    if (chunk.size == 0 || chunk.size > ky::content::max_chunk_size) __builtin_trap();
    if (chunk.stored_size == 0 || chunk.stored_size > ky::content::max_stored_size(chunk.size)) __builtin_trap();
    chunks += chunk.size;
  }
  std::uint64_t files = 0;
  for (const auto& file : manifest->files) {
    const auto components = ky::extraction::destination_components(file.path);
    if (!components || components->empty()) __builtin_trap();
    std::string joined;
    for (const auto part : *components) {
      if (part.empty() || part == "." || part == "..") __builtin_trap();
      joined += joined.empty() ? std::string(part) : "/" + std::string(part);
    }
    if (joined != file.path || file.path.size() > ky::content::max_path_bytes) __builtin_trap();
    if (file.size > ky::content::max_release_bytes) __builtin_trap();
    files += file.size;
  }
  if (files != chunks || chunks > ky::content::max_release_bytes) __builtin_trap();
  if (ky::content::serialize_manifest(*manifest) != std::string(reinterpret_cast<const char*>(data), size)) {
    __builtin_trap();
  }
  return 0;
}
