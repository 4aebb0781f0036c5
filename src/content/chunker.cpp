#include "content/chunker.h"

#include <array>

namespace ky::content {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): the table is
// part of the format, since publisher and installer must cut alike.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4b79417276656e64ULL;
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr auto gear = make_gear();

// The fingerprint shifts left, so its top bits speak for the last bytes
// seen. Before the average size a cut needs two more zero bits than after
// it, which gathers the sizes around the average.
constexpr std::uint64_t top_bits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr std::uint64_t strict_mask = top_bits(22);
constexpr std::uint64_t loose_mask = top_bits(18);

}  // namespace

std::size_t next_chunk_length(std::span<const std::byte> data, bool at_end) {
  const std::size_t size = data.size();
  if (size <= min_chunk_size) return at_end ? size : 0;
  const std::size_t limit = size < max_chunk_size ? size : max_chunk_size;
  const std::size_t middle = limit < average_chunk_size ? limit : average_chunk_size;
  std::uint64_t fingerprint = 0;
  std::size_t i = min_chunk_size;
  for (; i < middle; ++i) {
    fingerprint = (fingerprint << 1) + gear[std::to_integer<std::uint8_t>(data[i])];
    if ((fingerprint & strict_mask) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    fingerprint = (fingerprint << 1) + gear[std::to_integer<std::uint8_t>(data[i])];
    if ((fingerprint & loose_mask) == 0) return i + 1;
  }
  if (limit == max_chunk_size || at_end) return limit;
  return 0;
}

}  // namespace ky::content
