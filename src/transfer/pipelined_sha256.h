#pragma once
// The package's SHA-256 worked out on a thread of its own, so that hashing
// the bytes overlaps receiving the next ones instead of adding to the
// download loop's own time. Blocks are handed over by swapping buffers: the
// loop gets an empty buffer of the same capacity back and never copies.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/outcome.h"
#include "platform/sha256.h"

namespace ky::transfer {

class PipelinedSha256 final : public platform::Sha256 {
 public:
  // `capacity`: what each spare buffer reserves (the write buffer's size).
  // Errors: the system's hash, or a thread that could not be started.
  static Outcome<std::unique_ptr<PipelinedSha256>> make(std::size_t capacity);
  ~PipelinedSha256() override;

  // Queues the bytes of `block` and leaves an empty buffer in its place,
  // waiting while both spare buffers are still being hashed.
  void take(std::vector<std::byte>& block);
  // Copies `data` into a spare buffer and queues it.
  void update(std::span<const std::byte> data) override;
  // Waits for every queued block, then gives the digest and starts a new
  // message.
  Outcome<platform::Sha256Digest> finish() override;

  PipelinedSha256(std::unique_ptr<platform::Sha256> hasher, std::size_t capacity);

 private:
  void run();
  std::vector<std::byte> spare(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<platform::Sha256> hasher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> queued_;
  std::vector<std::vector<std::byte>> spares_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace ky::transfer
