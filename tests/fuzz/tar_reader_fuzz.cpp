// The tar reader alone on arbitrary bytes, handed over in pieces whose size
// the input's first byte picks: it ends at the end marker or with a text,
// and never hands out more data than an entry declares or the input holds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extraction/byte_source.h"
#include "extraction/tar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 7;
  const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  ky::extraction::MemoryStream stream(bytes, piece);
  ky::extraction::TarReader reader(stream);
  std::uint64_t handed_out = 0;
  for (int entries = 0; entries < 10'000; ++entries) {
    auto next = reader.next_entry();
    if (!next) {
      if (next.error().text().empty()) __builtin_trap();
      return 0;
    }
    if (!*next) return 0;
    std::uint64_t read = 0;
    for (;;) {
      auto chunk = reader.read_data();
      if (!chunk) {
        if (chunk.error().text().empty()) __builtin_trap();
        return 0;
      }
      if (chunk->empty()) break;
      read += chunk->size();
    }
    if (read > (*next)->size) __builtin_trap();
    handed_out += read;
    if (handed_out > bytes.size()) __builtin_trap();
  }
  return 0;
}
