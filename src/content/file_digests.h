#pragma once
// The SHA-256 of the files being written, worked out on a few threads of
// their own. One thread hashing every file behind the writer made the
// writer wait at the end of each of thousands of files for the hash to
// catch up, and a gigabyte's hash on one core was slower than the writing
// itself. Here each file is a job of its own: its pieces are hashed in
// order by one thread at a time, different files on different threads, and
// the writer only asks for a digest when it is time to rename the file.
//
// A piece points into a chunk's bytes, which it keeps alive; at most
// `max_queued` bytes wait to be hashed (the writer blocks beyond that), so
// memory stays bounded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/outcome.h"
#include "platform/sha256.h"

namespace ky::content {

using SharedBytes = std::shared_ptr<const std::vector<std::byte>>;

class FileDigests {
 public:
  using Job = std::uint64_t;

  // A third of the cores (one to four) hash, and at most 4 MiB waits: the
  // hashing keeps up with the writing, so the bound is only slack for the
  // moments it does not.
  static constexpr std::uint64_t default_max_queued = 4u << 20;
  static std::size_t default_threads();

  // Errors: the system's hash, or a thread that could not be started.
  static Outcome<std::unique_ptr<FileDigests>> make(std::size_t threads = default_threads(),
                                                    std::uint64_t max_queued = default_max_queued);
  // Stops the threads; digests not yet asked for are dropped.
  ~FileDigests();
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;

  // A new file's digest, of an empty message so far.
  Job start();
  // The next bytes of the job's file; `owner` holds them until they are
  // hashed.
  void add(Job job, SharedBytes owner, std::span<const std::byte> bytes);
  // No more pieces come for the job; `then`, when given, runs on the
  // job's thread once the digest is worked out (the file is closed there,
  // beside the writing, as the extraction closes its files on threads of
  // their own).
  void close(Job job, std::function<Outcome<void>()> then = {});
  // Whether the closed job's digest is ready (wait then does not block).
  bool ready(Job job);
  // The closed job's digest, once every piece is hashed and `then` ran; its
  // failure, or then's; the job is gone afterwards.
  Outcome<platform::Sha256Digest> wait(Job job);

  FileDigests(std::uint64_t max_queued);

 private:
  struct Piece {
    SharedBytes owner;
    std::span<const std::byte> bytes;
  };
  struct State {
    std::unique_ptr<platform::Sha256> hasher;
    std::optional<Failure> failure;  // no hasher could be had
    std::function<Outcome<void>()> then;
    std::deque<Piece> pieces;
    bool closed = false;
    bool queued = false;   // on the list of jobs with work
    bool running = false;  // a thread has it
    std::optional<Outcome<platform::Sha256Digest>> digest;
  };

  void run();
  void queue_locked(Job job, State& state);
  Outcome<std::unique_ptr<platform::Sha256>> hasher_locked();

  std::uint64_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_;     // a job has work, or stopping
  std::condition_variable changed_;  // bytes were hashed, a digest is ready
  std::unordered_map<Job, State> jobs_;
  std::deque<Job> with_work_;
  std::vector<std::unique_ptr<platform::Sha256>> spare_hashers_;
  std::uint64_t queued_bytes_ = 0;
  Job next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ky::content
