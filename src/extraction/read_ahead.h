#pragma once
// Decoding one step ahead of the unpacking: a second thread fills a small
// ring of buffers from the decoder while the caller writes files from the
// buffer it holds, so decoding and writing overlap on two cores. Memory stays
// fixed (the ring); the stream's bytes, errors and end arrive in order, so the
// caller sees exactly what reading the decoder directly would give.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extraction/byte_source.h"

namespace ky::extraction {

class ReadAhead final : public ByteSource {
 public:
  static constexpr std::size_t buffer_count = 4;
  static constexpr std::size_t default_buffer_size = 1 << 20;

  // Starts reading `input` at once. Where no thread can be started, reads
  // happen on the caller's thread instead.
  explicit ReadAhead(InputStream& input, std::size_t buffer_size = default_buffer_size);
  // Stops the reading thread (it may be a buffer ahead) and waits for it.
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece; it stays valid until the next call. At the end (or after
  // an error) every further call gives the end (or the error) again.
  Outcome<std::span<const std::byte>> next_chunk() override;

 private:
  static constexpr std::size_t no_buffer = static_cast<std::size_t>(-1);
  struct Piece {
    std::size_t buffer = no_buffer;  // no_buffer: the end, or `error`
    std::size_t size = 0;
    std::optional<Failure> error;  // whole, kind and all
  };
  void produce();
  Piece fill(std::size_t buffer);

  InputStream& input_;
  std::size_t buffer_size_;
  std::vector<std::vector<std::byte>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<Piece> ready_;
  std::optional<std::size_t> lent_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace ky::extraction
