/*
 * Hashes files on a small pool of threads, each file being a job that goes from start through any
 * number of add calls to close and then wait. One mutex guards the job table, the list of jobs
 * with work and the count of queued bytes, while hashing and the closing callback run outside it.
 * A job is either on the list or held by one thread, not both, which keeps its pieces in order.
 * wait forgets the job once it returns the digest, so its number can't be used afterwards.
 */
#include "content/file_digests.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace ky::content {

std::size_t FileDigests::default_threads() {
  // hardware_concurrency may report 0, which the clamp turns into one thread. 8 cores give 2
  // threads, and 16 give 5, cut to 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1, 4);
}

FileDigests::FileDigests(std::uint64_t max_queued) : max_queued_(max_queued) {}

Outcome<std::unique_ptr<FileDigests>> FileDigests::make(std::size_t threads, std::uint64_t max_queued) {
  auto digests = std::make_unique<FileDigests>(max_queued);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      digests->threads_.emplace_back([raw = digests.get()] { raw->run(); });
    }
  } catch (const std::system_error& ex) {
    // The threads already started are stopped and joined by the destructor as digests goes out of
    // scope.
    return fail(fmt::format("No se pudo iniciar el cálculo del SHA-256: {}", ex.what()));
  }
  return digests;
}

FileDigests::~FileDigests() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

FileDigests::Job FileDigests::start() {
  const std::lock_guard lock(mutex_);
  const Job job = next_++;
  jobs_.emplace(job, State{});
  return job;
}

void FileDigests::queue_locked(Job job, State& state) {
  // A running job needs no second entry: its thread looks at pieces and closed again under the
  // lock before letting go. A second entry could put two threads on one hasher.
  if (state.queued || state.running) return;
  state.queued = true;
  with_work_.push_back(job);
  work_.notify_one();
}

void FileDigests::add(Job job, SharedBytes owner, std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mutex_);
  // One piece may always wait, however large, or a chunk larger than the
  // bound could never be hashed.
  changed_.wait(lock, [&] { return stopping_ || queued_bytes_ == 0 || queued_bytes_ + bytes.size() <= max_queued_; });
  if (stopping_) return;
  State& state = jobs_.at(job);
  state.pieces.push_back({std::move(owner), bytes});
  queued_bytes_ += bytes.size();
  queue_locked(job, state);
}

void FileDigests::close(Job job, std::function<Outcome<void>()> then) {
  const std::lock_guard lock(mutex_);
  State& state = jobs_.at(job);
  state.closed = true;
  state.then = std::move(then);
  queue_locked(job, state);
}

bool FileDigests::ready(Job job) {
  const std::lock_guard lock(mutex_);
  return jobs_.at(job).digest.has_value();
}

Outcome<platform::Sha256Digest> FileDigests::wait(Job job) {
  std::unique_lock lock(mutex_);
  State& state = jobs_.at(job);
  changed_.wait(lock, [&] { return stopping_ || state.digest.has_value(); });
  if (!state.digest) return fail("El cálculo del SHA-256 se detuvo.");
  Outcome<platform::Sha256Digest> digest = std::move(*state.digest);
  jobs_.erase(job);
  return digest;
}

Outcome<std::unique_ptr<platform::Sha256>> FileDigests::hasher_locked() {
  if (spare_hashers_.empty()) return platform::make_sha256();
  std::unique_ptr<platform::Sha256> hasher = std::move(spare_hashers_.back());
  spare_hashers_.pop_back();
  return hasher;
}

void FileDigests::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !with_work_.empty(); });
    if (stopping_) return;
    const Job job = with_work_.front();
    with_work_.pop_front();
    // Elements of an unordered_map stay where they are while others come
    // and go; only wait() erases, and never a job a thread holds.
    State& state = jobs_.at(job);
    state.queued = false;
    state.running = true;
    if (!state.hasher && !state.failure) {
      auto hasher = hasher_locked();
      if (hasher) {
        state.hasher = std::move(*hasher);
      } else {
        state.failure = hasher.error();
      }
    }
    // Every piece that came meanwhile, hashed in order without the lock.
    while (!state.pieces.empty()) {
      std::deque<Piece> pieces = std::exchange(state.pieces, {});
      lock.unlock();
      std::uint64_t bytes = 0;
      // Without a hasher the pieces are still taken and counted, so a writer blocked in add can go
      // on; the failure shows up in the digest.
      for (const Piece& piece : pieces) {
        if (state.hasher) state.hasher->update(piece.bytes);
        bytes += piece.bytes.size();
      }
      pieces.clear();  // the chunks go once nothing else holds them
      lock.lock();
      // Bytes count against the bound until they are hashed, not just until a thread takes them.
      queued_bytes_ -= bytes;
      changed_.notify_all();
    }
    if (state.closed && !state.digest) {
      // The last step runs without the lock too: closing a file may wait
      // (on Windows, for the scanner).
      lock.unlock();
      Outcome<platform::Sha256Digest> digest =
          state.failure ? Outcome<platform::Sha256Digest>(fail(*state.failure)) : state.hasher->finish();
      if (state.then) {
        // then runs even after a failed hash, and the earlier failure is kept over its own.
        if (auto then = state.then(); !then && digest) digest = fail(then.error());
        state.then = nullptr;
      }
      lock.lock();
      if (state.hasher) spare_hashers_.push_back(std::move(state.hasher));
      state.digest = std::move(digest);
      changed_.notify_all();
    }
    // The lock has been held since the digest was stored, so wait can't erase the state before
    // this write.
    state.running = false;
  }
}

}  // namespace ky::content
