/*
 * Unpacks the embedded uninstaller in memory, piece by piece, and hands out a view of it.
 */
#include "integration/embedded_uninstaller.h"

#include <vector>

#include "extraction/byte_source.h"
#include "extraction/zstd_stream.h"

namespace ky::integration {
namespace {

std::vector<std::byte> unpacked() {
  std::vector<std::byte> program;
  extraction::MemoryStream frame(embedded_uninstaller_frame());
  auto stream = extraction::ZstdStream::open(frame);
  if (!stream) return program;
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto got = (*stream)->read_some(buffer);
    // A read error drops the pieces gathered so far, so callers get the whole program or nothing.
    if (!got) return {};
    if (*got == 0) return program;
    program.insert(program.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

}  // namespace

std::span<const std::byte> embedded_uninstaller() {
  // The static vector owns the bytes, so the returned span stays valid.
  static const std::vector<std::byte> program = unpacked();
  return program;
}

}  // namespace ky::integration
