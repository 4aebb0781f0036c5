/*
 * Downloads the missing ranges of one package over several connections, each on its own thread,
 * with the shared state behind one mutex. download_ranges builds a SharedDownload and blocks in
 * run, which starts connection 0, adds others as the growth policy allows, and joins them all.
 * Workers call back in to claim a segment, report received pieces, write them and release the
 * segment. Bytes count as progress when received, but join the completed ranges only once the sink
 * has written them. A restart raises the generation number, and claims from an older generation
 * then change nothing.
 */
#include "connections/range_download.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "connections/connection_worker.h"
#include "transfer/download_progress.h"

namespace ky::connections {
namespace {

// Bytes per second over the last few seconds: the page's speed and time
// left follow the line, not the last second's luck.
class SmoothedRate {
 public:
  explicit SmoothedRate(Clock::time_point start) : mark_(start) {}
  // Returns the previous rate until a full window has passed since the mark, then blends in one
  // sample. The first sample counts whole; later, a rate of 3 MB/s and a sample of 6 give 3 + (6 -
  // 3) / 3 = 4.
  double add(Clock::time_point now, std::uint64_t received, std::chrono::milliseconds window) {
    const std::chrono::duration<double> elapsed = now - mark_;
    if (elapsed < window) return rate_;
    const double sample = static_cast<double>(received - mark_bytes_) / elapsed.count();
    // Each window weighs a third: about three windows' worth of memory.
    rate_ = rate_ == 0.0 ? sample : rate_ + (sample - rate_) / 3.0;
    mark_ = now;
    mark_bytes_ = received;
    return rate_;
  }
  void pause(Clock::time_point now, std::uint64_t received) {
    mark_ = now;
    mark_bytes_ = received;
  }
  double rate() const { return rate_; }

 private:
  Clock::time_point mark_;
  std::uint64_t mark_bytes_ = 0;
  double rate_ = 0.0;
};

}  // namespace

// The state every connection shares, behind one lock.
class SharedDownload final : public DownloadShared {
 public:
  SharedDownload(std::string_view url, std::uint64_t size, RangeSet complete, std::string validator,
                 RangeSink& sink, DownloadObserver& observer, RangeDownloadContext& context)
      : url_(url), size_(size), complete_(std::move(complete)), validator_(std::move(validator)), sink_(sink),
        observer_(observer), context_(context), growth_(context.policy), rate_(context.now()) {
    // Every gap starts as an unowned segment, and received_ starts at the bytes already held, so
    // progress goes on from where it stood.
    for (const auto& gap : complete_.missing(size_)) segments_.push_back({gap.first, gap.end, -1, gap.first});
    received_ = complete_.total();
  }

  Outcome<RangeDownloadResult> run() {
    workers_.push_back(std::make_unique<ConnectionWorker>(0, *this, std::move(context_.first_client),
                                                          context_.first_ipv4, context_.retry_count));
    // The captured pointer stays valid when workers_ grows, because the vector holds pointers and
    // not the workers themselves.
    threads_.emplace_back([w = workers_.back().get()] { w->run(); });
    unsigned most = 1;
    {
      std::unique_lock lock(mutex_);
      while (!finished_locked()) {
        // The timeout is needed because neither a pause nor the passing of time that growth
        // depends on sends a notification.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (finished_locked()) break;
        // No connection is added during a pause, and the rate's mark moves along so the idle time
        // is not averaged in as slow speed.
        if (context_.control.pause.load()) {
          growth_.restart_sample();
          rate_.pause(context_.now(), received_);
          continue;
        }
        if (running_locked() < growth_.target() ||
            !growth_.should_add(context_.now(), received_, splittable_locked() != nullptr)) {
          continue;
        }
        const int id = static_cast<int>(workers_.size());
        auto client = context_.build_client(false);
        // An extra client that cannot be built does not fail the download; the growth policy is
        // told as if ranges were refused.
        if (!client) {
          growth_.ranges_refused();
          continue;
        }
        workers_.push_back(std::make_unique<ConnectionWorker>(id, *this, std::move(*client), false, 0));
        // Counted under the same lock hold that starts the thread, so the worker cannot retire
        // before it has been counted.
        ++running_;
        most = std::max(most, running_locked());
        threads_.emplace_back([w = workers_.back().get()] { w->run(); });
      }
      stopping_ = true;
      changed_.notify_all();
    }
    // Joined without the lock: a worker retired in claim or keep_going has already left the count,
    // but still needs the mutex to call ended.
    for (auto& thread : threads_) thread.join();
    // An abort wins over a failure, even one recorded earlier.
    if (aborted_) {
      observer_.log("Instalación abortada. Guardando progreso parcial...");
      return fail(std::string(transfer::transfer_aborted_text), FailureKind::aborted);
    }
    if (failure_) return fail(*failure_);
    return RangeDownloadResult{validator_, most};
  }

  // DownloadShared, called by the workers.
  std::string_view url() const override { return url_; }
  std::uint64_t size() const override { return size_; }
  const transfer::TransferTiming& timing() const override { return context_.timing; }
  RunControl& control() const override { return context_.control; }
  Clock::time_point now() const override { return context_.now(); }
  Outcome<std::unique_ptr<platform::HttpsClient>> build_client(bool ipv4) const override {
    return context_.build_client(ipv4);
  }

  // Hands out unowned segments first, then half of the largest running one. With neither available
  // an extra connection retires, while connection 0 waits until the package is covered.
  std::optional<Claim> claim(int worker) override {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_ || failure_ || aborted_) return std::nullopt;
      if (retire_if_excess_locked(worker)) return std::nullopt;
      for (std::size_t i = 0; i < segments_.size(); ++i) {
        auto& s = segments_[i];
        if (s.owner == -1 && s.pos < s.end) {
          s.owner = worker;
          s.reach = s.pos;
          return Claim{i, s.pos, s.end, generation_};
        }
      }
      if (Segment* largest = splittable_locked()) {
        // With 100 to 200 left, the owner keeps 100 to 150 and this worker gets 150 to 200. The
        // old end is copied first because push_back may move the segments and leave the pointer
        // dangling.
        const std::uint64_t mid = largest->pos + (largest->end - largest->pos) / 2;
        const std::uint64_t end = largest->end;
        largest->end = mid;
        segments_.push_back({mid, end, worker, mid});
        return Claim{segments_.size() - 1, mid, segments_.back().end, generation_};
      }
      if (worker != 0) {
        retire_locked(worker);
        growth_.connection_ended();
        return std::nullopt;
      }
      // Connection 0 stays while others run: a range one of them hands back
      // is taken up here.
      if (complete_.covers(size_)) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // The end can change during a transfer: a split lowers it, and release may raise it, so the end
  // stored in the claim can be out of date.
  std::uint64_t segment_end(const Claim& claim) override {
    std::lock_guard lock(mutex_);
    if (claim.generation != generation_) return claim.pos_at_claim;  // void: stop at once
    return segments_[claim.segment].end;
  }

  bool keep_going(int worker) override {
    std::lock_guard lock(mutex_);
    if (stopping_ || failure_ || aborted_) return false;
    return !retire_if_excess_locked(worker);
  }

  void piece(const Claim& claim, std::uint64_t new_pos, std::uint64_t bytes, bool first) override {
    std::lock_guard lock(mutex_);
    if (claim.generation != generation_) return;
    segments_[claim.segment].pos = new_pos;
    received_ += bytes;
    const auto now = context_.now();
    if (first) growth_.first_byte(now, received_);
    observer_.received(received_, rate_.add(now, received_, context_.timing.speed_window));
  }

  Outcome<void> prepare() override {
    std::lock_guard lock(mutex_);
    return sink_.prepare();
  }

  Outcome<bool> write(const Claim& claim, std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard lock(mutex_);
    // A block of a void claim must not reach the sink, which restart has already emptied; false
    // tells the worker it was dropped.
    if (claim.generation != generation_) return false;
    if (auto written = sink_.write_at(offset, data); !written) return fail(written.error());
    // Added only after the write succeeded, so the ranges passed to the observer never include
    // bytes the sink did not take.
    complete_.add({offset, offset + data.size()});
    observer_.written(complete_, validator_);
    changed_.notify_all();
    return true;
  }

  void unwritten(const Claim& claim, std::uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    if (claim.generation == generation_) received_ -= std::min(received_, bytes);
  }

  void release(const Claim& claim) override {
    std::lock_guard lock(mutex_);
    if (claim.generation == generation_ && claim.segment < segments_.size()) {
      auto& released = segments_[claim.segment];
      released.owner = -1;
      // A connection whose answer runs on over the released bytes (the
      // first one's open range, typically) just keeps reading them: no new
      // request, and none at all where ranges are refused.
      for (auto& before : segments_) {
        // Say a worker owns up to 50 with an answer reaching 100, and 50 to 100 is released: its
        // end becomes 100. The released segment shrinks to empty but stays in the vector, since
        // claims refer to segments by index.
        if (before.owner != -1 && before.end == released.pos && before.reach >= released.end &&
            released.pos < released.end) {
          before.end = released.end;
          released.end = released.pos;
          break;
        }
      }
    }
    changed_.notify_all();
  }

  void requesting(const Claim& claim, std::uint64_t reach) override {
    std::lock_guard lock(mutex_);
    if (claim.generation == generation_) segments_[claim.segment].reach = reach;
  }

  // The generation changes under the same lock hold that empties the sink, so no block of the old
  // package can be written in between.
  Outcome<void> restart(const std::string& validator) override {
    std::lock_guard lock(mutex_);
    ++generation_;
    growth_.ranges_refused();
    segments_.clear();
    segments_.push_back({0, size_, -1, 0});
    complete_.clear();
    received_ = 0;
    validator_ = validator;
    changed_.notify_all();
    return sink_.restart();
  }

  std::string validator() override {
    std::lock_guard lock(mutex_);
    return validator_;
  }

  // The first non-empty validator is adopted when none is known. After that an empty one still
  // passes, and a different one returns false.
  bool seen_validator(const std::string& validator) override {
    std::lock_guard lock(mutex_);
    if (validator_.empty()) validator_ = validator;
    return validator.empty() || validator_ == validator;
  }

  void slow_down(std::chrono::milliseconds wait) override {
    std::lock_guard lock(mutex_);
    growth_.slow_down(context_.now() + wait);
  }
  void extra_failed() override {
    std::lock_guard lock(mutex_);
    growth_.extra_failed(context_.now());
  }
  void ranges_refused() override {
    std::lock_guard lock(mutex_);
    growth_.ranges_refused();
  }

  void ended(int worker, std::optional<Failure> failure, bool aborted) override {
    std::lock_guard lock(mutex_);
    if (aborted) aborted_ = true;
    if (failure && !failure_ && !aborted_) failure_ = std::move(failure);
    if (worker != 0) {
      retire_locked(worker);
    } else {
      worker0_done_ = true;
    }
    changed_.notify_all();
  }

  // Takes the mutex, which is not recursive, so methods already holding it call observer_
  // directly.
  void log(std::string_view line) override {
    std::lock_guard lock(mutex_);
    observer_.log(line);
  }
  void retrying(std::string_view status, std::string_view detail) override {
    std::lock_guard lock(mutex_);
    observer_.retrying(status, detail);
  }

 private:
  struct Segment {
    std::uint64_t pos;  // the next byte to come (received, maybe still buffered)
    std::uint64_t end;
    int owner;          // the worker receiving it, -1 for none
    std::uint64_t reach;  // where the owner's current answer ends
  };

  // An extra connection above the target stops; its count goes at once, so
  // two of them never both stop for one excess.
  bool retire_if_excess_locked(int worker) {
    // With a target of 2 and 3 running, the first extra to ask brings the count to 2 and the next
    // one stays.
    if (worker == 0 || running_locked() <= growth_.target()) return false;
    retire_locked(worker);
    return true;
  }
  void retire_locked(int worker) {
    if (retired_.size() <= static_cast<std::size_t>(worker)) retired_.resize(static_cast<std::size_t>(worker) + 1);
    // A worker may retire in claim and again in ended; without this check running_ would drop
    // twice and could wrap below zero.
    if (retired_[static_cast<std::size_t>(worker)]) return;
    retired_[static_cast<std::size_t>(worker)] = true;
    --running_;
  }

  unsigned running_locked() const { return running_ + (worker0_done_ ? 0u : 1u); }
  bool finished_locked() const { return worker0_done_ && running_ == 0; }

  // Unowned segments are skipped because claim hands them out whole. Half of the remainder must
  // reach min_split: if that is 4 MiB, 8 MiB left can be split and 7 cannot.
  Segment* splittable_locked() {
    Segment* largest = nullptr;
    for (auto& s : segments_) {
      if (s.owner == -1 || s.pos >= s.end) continue;
      if (!largest || s.end - s.pos > largest->end - largest->pos) largest = &s;
    }
    if (!largest || (largest->end - largest->pos) / 2 < context_.policy.min_split) return nullptr;
    return largest;
  }

  std::string_view url_;
  std::uint64_t size_;
  RangeSet complete_;
  std::string validator_;
  RangeSink& sink_;
  DownloadObserver& observer_;
  RangeDownloadContext& context_;

  std::mutex mutex_;
  std::condition_variable changed_;
  ConnectionGrowth growth_;
  SmoothedRate rate_;
  std::vector<Segment> segments_;
  // Includes resumed bytes and bytes received but not yet written, so it can run ahead of
  // complete_.total().
  std::uint64_t received_ = 0;
  std::uint64_t generation_ = 0;
  unsigned running_ = 0;  // extra connections running
  bool worker0_done_ = false;
  bool stopping_ = false;
  bool aborted_ = false;
  std::optional<Failure> failure_;
  std::vector<bool> retired_;
  std::vector<std::unique_ptr<ConnectionWorker>> workers_;
  std::vector<std::thread> threads_;
};

Outcome<RangeDownloadResult> download_ranges(std::string_view url, std::uint64_t size, RangeSet complete,
                                             std::string validator, RangeSink& sink, DownloadObserver& observer,
                                             RangeDownloadContext& context) {
  // Nothing is missing, so no connection is started and the validator goes back unchanged.
  if (complete.covers(size)) return RangeDownloadResult{validator, 1};
  SharedDownload download(url, size, std::move(complete), std::move(validator), sink, observer, context);
  return download.run();
}

}  // namespace ky::connections
