/*
 * Checks that ReadAhead passes on a stream unchanged and in order, and that it reads a bounded
 * amount ahead. PieceInput plays the slow, irregular source and counts what was taken from it. The
 * tests pull chunks until an empty one or a failure, then look at the text or at that count.
 */
#include "extraction/read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ky::extraction {
namespace {

// Hands out `data` in uneven pieces, then fails with `error` (if any)
// instead of ending.
class PieceInput final : public InputStream {
 public:
  PieceInput(std::string data, std::optional<std::string> error) : data_(std::move(data)), error_(std::move(error)) {}
  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override {
    if (pos_ == data_.size()) {
      if (error_) return fail(*error_);
      return 0;
    }
    // The leading 1 keeps a piece from being empty, since zero bytes mean the end. At position 0
    // the piece is 1 byte, at position 1 it is up to 7920.
    const std::size_t size = std::min({buffer.size(), data_.size() - pos_, std::size_t{1} + (pos_ * 7919) % 300'000});
    std::memcpy(buffer.data(), data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::optional<std::string> error_;
  std::size_t pos_ = 0;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131) >> 7);
  return text;
}

TEST(ReadAhead, DeliversTheWholeStreamInOrderThenItsEndOrError) {
  // More than twice what the buffers hold together, so the stream cannot be read whole before
  // chunks are taken.
  const std::string data = pattern(ReadAhead::buffer_count * ReadAhead::default_buffer_size * 2 + 12'345);
  for (const std::optional<std::string> error : {std::optional<std::string>(), std::optional<std::string>("broken")}) {
    PieceInput input(data, error);
    ReadAhead ahead(input);
    std::string got;
    Outcome<std::span<const std::byte>> chunk;
    while ((chunk = ahead.next_chunk()) && !chunk->empty()) {
      got.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    EXPECT_TRUE(got == data);
    // The first pass checks the result that ended the loop above, the second one asked for after
    // it: end and error must both last.
    for (int again = 0; again < 2; ++again) {
      if (error) {
        ASSERT_FALSE(chunk);
        EXPECT_EQ(chunk.error(), "broken");
      } else {
        ASSERT_TRUE(chunk);
        EXPECT_TRUE(chunk->empty());
      }
      chunk = ahead.next_chunk();
    }
  }
}

TEST(ReadAhead, ReadsOnlyAFewBuffersAheadAndStopsWhenTheReaderLeaves) {
  PieceInput input(pattern(16 << 20), std::nullopt);
  {
    ReadAhead ahead(input);
    ASSERT_TRUE(ahead.next_chunk());
  }  // joined here: the reading thread must be stopped, not run to the end
  EXPECT_LE(input.consumed(), (ReadAhead::buffer_count + 1) * ReadAhead::default_buffer_size);
}

}  // namespace
}  // namespace ky::extraction
