/*
 * Sets the time of finished files and closes them on threads started on demand, or on the caller's
 * thread when there are none. A closing request is queued, taken by a worker and finished outside
 * the lock, so slow closes overlap. One mutex guards the queue, keys, counts and first failure,
 * and one condition variable wakes whoever waits on them.
 */
#include "extraction/file_closer.h"

#include <system_error>

namespace ky::extraction {

FileCloser::FileCloser(std::size_t threads, std::size_t max_open)
    : threads_wanted_(threads), max_open_(std::max<std::size_t>(max_open, 1)) {}

FileCloser::~FileCloser() {
  (void)drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void FileCloser::run(Job& job) {
  auto finished = job.file->finish(job.modified);
  job.file.reset();
  std::lock_guard lock(mutex_);
  if (!finished && !failure_) failure_ = job.describe(finished.error().text());
  // Erases a single occurrence through its iterator; erasing by key would also drop other pending
  // files of the same name.
  open_.erase(open_.find(job.key));
  changed_.notify_all();
}

void FileCloser::close(std::unique_ptr<platform::UnpackedFile> file, std::int64_t modified,
                       std::function<Failure(const std::string&)> describe, std::string key) {
  Job job{std::move(file), modified, std::move(describe), std::move(key)};
  std::unique_lock lock(mutex_);
  open_.insert(job.key);
  // Threads start as the work asks for them; where none can start, the
  // close happens here.
  if (threads_.size() < threads_wanted_ && threads_.size() <= queue_.size() + busy_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      threads_wanted_ = threads_.size();
    }
  }
  if (threads_.empty()) {
    // run locks the same mutex, so holding it here would deadlock.
    lock.unlock();
    run(job);
    return;
  }
  changed_.wait(lock, [this] { return queue_.size() + busy_ < max_open_; });
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void FileCloser::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    run(job);
    lock.lock();
    --busy_;
    // The notification in run came before busy_ dropped, so a close waiting for room needs this
    // one.
    changed_.notify_all();
  }
}

void FileCloser::wait_for(const std::string& key) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !open_.contains(key); });
}

std::optional<Failure> FileCloser::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

Outcome<void> FileCloser::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return open_.empty(); });
  if (failure_) return fail(*failure_);
  return {};
}

}  // namespace ky::extraction
