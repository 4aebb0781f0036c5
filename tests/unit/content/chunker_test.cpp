// Content-defined boundaries: sizes stay within their limits and an edit
// moves only the boundaries near it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "content/chunker.h"

namespace ky::content {
namespace {

std::vector<std::byte> noise(std::size_t size, std::uint64_t seed) {
  std::vector<std::byte> bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<std::byte>(seed >> 56);
  }
  return bytes;
}

// Boundaries as stream offsets, cut as publishing does: in pieces, never
// more than twice the largest chunk held at once.
std::vector<std::size_t> cut(const std::vector<std::byte>& data) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t held = std::min(data.size() - start, 2 * max_chunk_size);
    const std::size_t length =
        next_chunk_length(std::span(data).subspan(start, held), start + held == data.size());
    EXPECT_GT(length, 0u);
    start += length;
    ends.push_back(start);
  }
  return ends;
}

TEST(Chunker, SizesStayWithinTheirLimitsAndAverageNearOneMebibyte) {
  const auto data = noise(64 << 20, 7);
  const auto ends = cut(data);
  std::size_t previous = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t size = ends[i] - previous;
    EXPECT_LE(size, max_chunk_size);
    if (i + 1 < ends.size()) EXPECT_GE(size, min_chunk_size);
    previous = ends[i];
  }
  const double average = static_cast<double>(data.size()) / static_cast<double>(ends.size());
  EXPECT_GT(average, 0.75 * average_chunk_size);
  EXPECT_LT(average, 1.6 * average_chunk_size);
}

TEST(Chunker, ABytesInsertedNearTheStartMovesNoLaterBoundary) {
  auto data = noise(32 << 20, 11);
  const auto before = cut(data);
  data.insert(data.begin() + 1000, std::byte{42});
  const auto after = cut(data);
  std::set<std::size_t> shifted;
  for (const auto end : before) shifted.insert(end + 1);
  std::size_t kept = 0;
  for (const auto end : after) kept += shifted.contains(end) ? 1 : 0;
  // All but the first one or two boundaries are found again, one byte on.
  EXPECT_GE(kept + 2, before.size());
}

TEST(Chunker, ShortStreamsAreOneChunkAndAnOpenStreamAsksForMore) {
  const auto data = noise(100'000, 3);
  EXPECT_EQ(next_chunk_length(data, true), data.size());
  EXPECT_EQ(next_chunk_length(data, false), 0u);
  const auto zeros = std::vector<std::byte>(9 << 20, std::byte{0});
  // Bytes with no boundary in them are cut at the largest size.
  EXPECT_EQ(next_chunk_length(zeros, false), max_chunk_size);
}

}  // namespace
}  // namespace ky::content
