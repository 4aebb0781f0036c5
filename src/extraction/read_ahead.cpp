/*
 * Reads an input ahead on a worker thread, using a fixed set of buffers. Buffer indices circulate:
 * free_ to the worker, then ready_, then lent to the caller, and back to free_ at the next call of
 * next_chunk. mutex_ guards this hand-over and changed_ wakes either side.
 */
#include "extraction/read_ahead.h"

#include <system_error>

namespace ky::extraction {

ReadAhead::ReadAhead(InputStream& input, std::size_t buffer_size) : input_(input), buffer_size_(buffer_size) {
  buffers_.resize(buffer_count, std::vector<std::byte>(buffer_size_));
  for (std::size_t i = 0; i < buffer_count; ++i) free_.push_back(i);
  try {
    // Started last, once the buffers and free_ are filled, since the worker uses them at once.
    worker_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
    // No second thread: next_chunk reads on the caller's thread.
  }
}

ReadAhead::~ReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock so that the worker cannot miss it between its test and its wait. A fill
    // in progress ends first, so the join may wait for the input.
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Fills one buffer as far as the input goes. A piece that reaches the end or
// an error carries what was read before it; the caller queues the end after.
ReadAhead::Piece ReadAhead::fill(std::size_t buffer) {
  std::span<std::byte> space(buffers_[buffer]);
  Piece piece{buffer, 0, std::nullopt};
  // Short reads are gathered until the buffer is full, so a piece below buffer_size_ means the end
  // or an error; produce relies on this.
  while (piece.size < space.size()) {
    auto got = input_.read_some(space.subspan(piece.size));
    if (!got) {
      piece.error = got.error();
      break;
    }
    if (*got == 0) break;
    piece.size += *got;
  }
  return piece;
}

void ReadAhead::produce() {
  for (;;) {
    std::size_t buffer = no_buffer;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      buffer = free_.front();
      free_.pop_front();
    }
    // Runs without the lock, so the caller can take ready pieces meanwhile. The index is in
    // neither queue now, so the buffer is the worker's alone.
    Piece piece = fill(buffer);
    const bool last = piece.error.has_value() || piece.size < buffer_size_;
    {
      const std::lock_guard lock(mutex_);
      if (piece.size > 0) {
        ready_.push_back({buffer, piece.size, std::nullopt});
      } else {
        free_.push_back(buffer);
      }
      // Queued after the data, so the caller gets the bytes read before an error first.
      if (last) ready_.push_back({no_buffer, 0, std::move(piece.error)});
    }
    changed_.notify_all();
    if (last) return;
  }
}

Outcome<std::span<const std::byte>> ReadAhead::next_chunk() {
  if (!worker_.joinable()) {
    auto got = input_.read_some(buffers_[0]);
    if (!got) return fail(got.error());
    return std::span<const std::byte>(buffers_[0].data(), *got);
  }
  std::unique_lock lock(mutex_);
  // Only now may the worker overwrite the last chunk, which keeps it valid between calls.
  if (lent_) {
    free_.push_back(*lent_);
    lent_.reset();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !ready_.empty(); });
  const Piece& piece = ready_.front();
  // The end piece is left in the queue: later calls get the same answer instead of waiting for a
  // worker that has finished.
  if (piece.buffer == no_buffer) {
    if (piece.error) return fail(*piece.error);
    return std::span<const std::byte>();
  }
  // `piece` refers into the queue, so its values are taken before pop_front.
  lent_ = piece.buffer;
  const std::span<const std::byte> chunk(buffers_[piece.buffer].data(), piece.size);
  ready_.pop_front();
  return chunk;
}

}  // namespace ky::extraction
