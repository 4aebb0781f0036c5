#include "extraction/zstd_stream.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "support/tar_builder.h"

namespace ky::extraction {
namespace {

// Everything the stream decodes, or its error, with the compressed input
// handed over `piece` bytes at a time.
Outcome<std::string> decode(const std::string& compressed, std::size_t piece = static_cast<std::size_t>(-1)) {
  MemoryStream input(std::as_bytes(std::span<const char>(compressed)), piece);
  auto stream = ZstdStream::open(input);
  if (!stream) return fail(stream.error());
  std::string out;
  for (;;) {
    auto chunk = (*stream)->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return out;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

std::string sample(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i * 7919 % 10007) + ' ';
  text.resize(size);
  return text;
}

// A skippable frame: magic, length, payload. Decoders pass over it.
std::string skippable_frame(std::string_view payload) {
  std::string frame("\x50\x2a\x4d\x18", 4);
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
  return frame + std::string(payload);
}

TEST(ZstdStream, DecodesConcatenatedFramesAsOneStreamInAnyPieceSize) {
  const std::string first = sample(3'000'000);  // larger than the output buffer
  const std::string second = sample(1000);
  const std::string compressed =
      test::zstd_compress(first, 3) + skippable_frame("meta") + test::zstd_compress(second, 1);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, compressed.size()}) {
    const auto decoded = decode(compressed, piece);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(*decoded == first + second) << piece;
  }
}

TEST(ZstdStream, EmptyInputIsAnEmptyStream) {
  const auto decoded = decode("");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "");
}

TEST(ZstdStream, FailsWithTheLibrarysTextOrItsOwnForBrokenInput) {
  const std::string good = test::zstd_compress(sample(200'000), 3);
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string trailing_garbage = good + "not a frame";

  const auto library_text = [](ZSTD_ErrorCode code) { return std::string(ZSTD_getErrorString(code)); };
  const struct {
    std::string compressed;
    std::string error;
  } cases[] = {
      {good.substr(0, good.size() / 2), std::string(ZstdStream::incomplete_frame_text)},
      {good.substr(0, 3), std::string(ZstdStream::incomplete_frame_text)},
      {bad_magic, library_text(ZSTD_error_prefix_unknown)},
      {trailing_garbage, library_text(ZSTD_error_prefix_unknown)},
      // A frame declaring a 2^28-byte window is beyond the default limit.
      {test::zstd_compress("small", 3, 28), library_text(ZSTD_error_frameParameter_windowTooLarge)},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.compressed, 1000);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
  // The default limit itself (2^27) is accepted.
  EXPECT_TRUE(decode(test::zstd_compress("small", 3, 27)));
}

TEST(ZstdStream, CorruptBlocksFailWithALibraryErrorText) {
  const std::string text = sample(500'000);
  std::string corrupt = test::zstd_compress(text, 3, 0, true);
  for (std::size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 16; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  const auto decoded = decode(corrupt);
  ASSERT_FALSE(decoded);
  // The frame carries a checksum, which the changed block no longer matches.
  EXPECT_EQ(decoded.error(), ZSTD_getErrorString(ZSTD_error_checksum_wrong));
}

}  // namespace
}  // namespace ky::extraction
