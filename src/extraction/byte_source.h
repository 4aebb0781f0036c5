#pragma once
// Streams of bytes handed along the extraction in pieces: the caller owns
// nothing, the producer keeps the buffer, and a piece stays valid until the
// next call.
#include <algorithm>
#include <cstddef>
#include <span>

#include "common/outcome.h"

namespace ky::extraction {

// Raw input read into the caller's buffer (the package file, or memory).
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Up to buffer.size() bytes; 0 means the end.
  virtual Outcome<std::size_t> read_some(std::span<std::byte> buffer) = 0;
};

// Decoded bytes handed out in the producer's own buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece; an empty span at the end of the stream.
  virtual Outcome<std::span<const std::byte>> next_chunk() = 0;
};

// Where written bytes go (a compressor, a file).
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Outcome<void> write(std::span<const std::byte> data) = 0;
};

// Bytes already in memory, handed out in pieces of at most `piece` bytes so
// that readers see every boundary a real stream could produce.
class MemoryStream final : public InputStream, public ByteSource {
 public:
  explicit MemoryStream(std::span<const std::byte> data, std::size_t piece = static_cast<std::size_t>(-1))
      : data_(data), piece_(std::max<std::size_t>(piece, 1)) {}

  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override {
    const auto chunk = take(buffer.size());
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return chunk.size();
  }
  Outcome<std::span<const std::byte>> next_chunk() override { return take(piece_); }

 private:
  std::span<const std::byte> take(std::size_t limit) {
    const std::size_t size = std::min({limit, piece_, data_.size() - pos_});
    const auto chunk = data_.subspan(pos_, size);
    pos_ += size;
    return chunk;
  }
  std::span<const std::byte> data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace ky::extraction
