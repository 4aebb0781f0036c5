#pragma once
// The chunks an installation needs, in stream order, made ready on threads
// of their own while the caller writes the ones before: one gets each chunk
// (from its place on disk, or downloaded several at once, at most 4 MiB of
// stored chunks a batch), a few others (two at most: each holds two chunks)
// decode the downloaded ones and check every chunk against its name
// (chunks are independent, so decoding spreads over cores where a package's
// one stream cannot). A few chunks wait between the stages, so memory stays
// bounded whatever the release.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/outcome.h"
#include "content/chunk_fetcher.h"
#include "content/file_digests.h"
#include "content/local_chunks.h"
#include "content/manifest.h"

namespace ky::content {

struct ChunkCounters {
  std::atomic<std::uint64_t> downloaded{0};   // stored bytes received
  std::atomic<std::uint64_t> to_download{0};  // stored bytes the run fetches
  std::atomic<std::uint64_t> reused{0};       // chunk bytes read from disk
};

struct ReadyChunk {
  std::size_t index = 0;
  SharedBytes bytes;  // the chunk's bytes, checked
};

class ChunkPipeline {
 public:
  ChunkPipeline(const ContentManifest& manifest, const LocalChunks& local, ChunkFetcher& fetcher,
                std::string manifest_url, std::function<void(std::string_view)> log, std::vector<std::size_t> needed,
                ChunkCounters& counters);
  // Stops both threads (after the request under way) and waits for them.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // The next chunk, nullopt after the last; or the first failure of either
  // thread. While the chunk is still on its way, `waiting` is called every
  // tenth of a second (the download's progress goes on meanwhile).
  Outcome<std::optional<ReadyChunk>> next(const std::function<void()>& waiting);

 private:
  struct Got {
    std::size_t sequence = 0;  // place in `needed`
    std::size_t index = 0;
    std::vector<std::byte> bytes;
    bool stored = false;  // downloaded: still a Zstandard frame
  };
  template <class T>
  class Queue {
   public:
    bool push(T item) {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return items_.size() < capacity || closed_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      ready_.notify_one();
      return true;
    }
    std::optional<T> pop() {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      T item = std::move(items_.front());
      items_.pop_front();
      room_.notify_one();
      return item;
    }
    // Pushes fail from now on; what is queued can still be taken.
    void close() {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_all();
      room_.notify_all();
    }
    void drop() {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
      ready_.notify_all();
      room_.notify_all();
    }

   private:
    static constexpr std::size_t capacity = 2;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
  };

  // Checked chunks put back in stream order, at most `window` ahead of the
  // one the caller takes next.
  class InOrder {
   public:
    explicit InOrder(std::size_t producers) : producers_(producers) {}
    bool put(std::size_t sequence, ReadyChunk chunk) {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return sequence < next_ + window || dropped_; });
      if (dropped_) return false;
      waiting_.emplace(sequence, std::move(chunk));
      ready_.notify_all();
      return true;
    }
    // Waits at most `patience`: `timed_out` says nothing came by then.
    std::optional<ReadyChunk> take(std::chrono::milliseconds patience, bool& timed_out) {
      std::unique_lock lock(mutex_);
      timed_out = !ready_.wait_for(
          lock, patience, [&] { return waiting_.contains(next_) || finished_ == producers_ || dropped_; });
      const auto found = waiting_.find(next_);
      if (found == waiting_.end()) return std::nullopt;
      ReadyChunk chunk = std::move(found->second);
      waiting_.erase(found);
      ++next_;
      room_.notify_all();
      return chunk;
    }
    void producer_done() {
      const std::lock_guard lock(mutex_);
      ++finished_;
      ready_.notify_all();
    }
    void drop() {
      const std::lock_guard lock(mutex_);
      dropped_ = true;
      waiting_.clear();
      ready_.notify_all();
      room_.notify_all();
    }

   private:
    static constexpr std::size_t window = 2;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::map<std::size_t, ReadyChunk> waiting_;
    std::size_t next_ = 0;
    std::size_t producers_;
    std::size_t finished_ = 0;
    bool dropped_ = false;
  };

  void get_chunks();
  void check_chunks();
  void failed(Failure failure);

  const ContentManifest& manifest_;
  const LocalChunks& local_;
  ChunkFetcher& fetcher_;
  std::string manifest_url_;
  std::function<void(std::string_view)> log_;
  std::vector<std::size_t> needed_;
  ChunkCounters& counters_;
  std::size_t checkers_count_;
  Queue<Got> got_;
  InOrder ready_;
  std::mutex failure_mutex_;
  std::optional<Failure> failure_;
  std::atomic<bool> stop_{false};
  std::thread getter_;
  std::vector<std::thread> checkers_;
};

}  // namespace ky::content
