/*
 * Runs a batch of requests one after another on connection 0, or spreads them over threads that
 * each drive one connection. fetch_several fills a queue and starts the threads; run_lane takes
 * the front request, fetches it and puts it back if the connection gives it up, while the calling
 * thread asks the growth rule whether to add another. Queue, counters, failure and growth are
 * shared under one mutex, which is released during a transfer because the connections' callbacks
 * lock it. Connections and growth last from call to call.
 */
#include "content/chunk_fetcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "content/chunk_connection.h"

namespace ky::content {
namespace {

using Milliseconds = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The requests of one call, taken in order by the connections running; the
// growth's count decides how many run, kept from one call to the next.
class HttpsFetcher final : public ChunkFetcher, private ConnectionCrowd {
 public:
  // Connections keep a reference to the context, so they get the member, not the parameter. It is
  // declared before `lanes_` and therefore outlives them.
  explicit HttpsFetcher(FetcherContext context) : context_(std::move(context)), growth_(context_.policy) {
    lanes_.push_back(std::make_unique<ChunkConnection>(context_, 0));
  }

  Outcome<void> fetch(std::span<const FetchRequest> requests) override {
    if (auto ready = lanes_[0]->connect(false); !ready) return fail(ready.error());
    if (requests.size() <= 1 || context_.policy.max_connections <= 1) {
      for (const auto& request : requests) {
        std::uint64_t got = 0;
        // Connection 0 does not hand requests back, so a step without a failure means the request
        // is complete.
        auto step = lanes_[0]->fetch_one(request, got, *this);
        if (!step) return fail(step.error());
        if (request.done) {
          if (auto done = request.done(); !done) return done;
        }
      }
      return {};
    }
    return fetch_several(requests);
  }

 private:
  struct Pending {
    std::size_t index = 0;
    std::uint64_t got = 0;  // bytes already in the request's sink
  };

  // ConnectionCrowd, called by the connections.
  void received(std::uint64_t bytes, bool first) override {
    const std::lock_guard lock(mutex_);
    received_ += bytes;
    if (first) growth_.first_byte(Clock::now(), received_);
  }
  void slow_down(Milliseconds wait) override {
    const std::lock_guard lock(mutex_);
    // The later time wins, so a shorter wait reported afterwards cannot bring the restart forward.
    not_before_ = std::max(not_before_, Clock::now() + wait);
    growth_.slow_down(not_before_);
    changed_.notify_all();
  }
  void extra_failed() override {
    const std::lock_guard lock(mutex_);
    growth_.extra_failed(Clock::now());
  }

  Outcome<void> fetch_several(std::span<const FetchRequest> requests) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      requests_ = requests;
      pending_.clear();
      for (std::size_t i = 0; i < requests.size(); ++i) pending_.push_back({i, 0});
      in_flight_ = 0;
      failure_.reset();
      running_.assign(lanes_.size(), false);
      // With a target of 4 and 3 requests, 3 connections start.
      const unsigned first_count = std::min<unsigned>(growth_.target(), static_cast<unsigned>(requests.size()));
      for (unsigned id = 0; id < first_count; ++id) start_locked(id == 0 ? 0 : free_lane_locked(), threads);
      while (running_count_locked() > 0) {
        // The timeout is needed because neither the pause flag nor the growth's clock signals the
        // condition.
        changed_.wait_for(lock, Milliseconds(50));
        if (running_count_locked() == 0) break;
        if (context_.control.pause.load()) {
          growth_.restart_sample();
          continue;
        }
        if (failure_ || running_count_locked() < growth_.target() ||
            !growth_.should_add(Clock::now(), received_, !pending_.empty())) {
          continue;
        }
        start_locked(free_lane_locked(), threads);
      }
    }
    // Joined without the mutex, which the threads need to leave run_lane. `requests_` is cleared
    // afterwards, as it points into the caller's array.
    for (auto& thread : threads) thread.join();
    const std::lock_guard lock(mutex_);
    requests_ = {};
    if (failure_) return fail(*failure_);
    return {};
  }

  unsigned running_count_locked() const {
    return static_cast<unsigned>(std::count(running_.begin(), running_.end(), true));
  }

  unsigned free_lane_locked() {
    for (unsigned id = 1; id < running_.size(); ++id) {
      if (!running_[id]) return id;
    }
    // Both lists grow together, so one id indexes the connection and its running mark.
    lanes_.push_back(std::make_unique<ChunkConnection>(context_, static_cast<int>(lanes_.size())));
    running_.push_back(false);
    return static_cast<unsigned>(lanes_.size() - 1);
  }

  void start_locked(unsigned id, std::vector<std::thread>& threads) {
    ChunkConnection& lane = *lanes_[id];
    // An extra connection takes the route connection 0 is on now.
    if (auto ready = lane.connect(lanes_[0]->ipv4_route()); !ready) {
      // Connection 0 already has its client from fetch, so this concerns an extra one; the running
      // connections carry on without it.
      growth_.ranges_refused();
      return;
    }
    lane.started();
    // Marked before the thread runs, so the calling loop counts it at once and the id is not given
    // out twice.
    running_[id] = true;
    threads.emplace_back([this, id] { run_lane(id); });
  }

  void run_lane(unsigned id) {
    ChunkConnection& lane = *lanes_[id];
    for (;;) {
      Pending taken;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Connection 0 stays while others run: a request one of them
          // hands back is taken up here.
          const bool excess = id != 0 && running_count_locked() > growth_.target();
          if (failure_ || excess || (pending_.empty() && (id != 0 || in_flight_ == 0))) {
            running_[id] = false;
            changed_.notify_all();
            return;
          }
          // Nothing new is asked for before the server's wait is over.
          const auto now = Clock::now();
          if (!pending_.empty() && now >= not_before_) break;
          // The lower bound covers a time already past, where the difference is negative.
          changed_.wait_for(lock, std::clamp(std::chrono::ceil<Milliseconds>(not_before_ - now), Milliseconds(1),
                                             Milliseconds(50)));
        }
        taken = pending_.front();
        pending_.pop_front();
        // Raised in the same locked section as the pop, so connection 0 cannot see an empty queue
        // and nothing in flight while this request is under way.
        ++in_flight_;
      }
      const FetchRequest& request = requests_[taken.index];
      auto step = lane.fetch_one(request, taken.got, *this);
      // The callback runs unlocked but still counted as in flight, and its failure is treated like
      // one of the transfer.
      if (step && *step == FetchStep::done && request.done) {
        if (auto done = request.done(); !done) step = fail(done.error());
      }
      const std::lock_guard lock(mutex_);
      --in_flight_;
      if (!step) {
        // The first failure is kept; the other connections see it when they next look for work.
        if (!failure_) failure_ = step.error();
      } else if (*step == FetchStep::handed_back) {
        // `taken.got` holds the bytes already in the sink, and the front of the queue makes this
        // request the next one taken.
        pending_.push_front(taken);
        running_[id] = false;
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
    }
  }

  FetcherContext context_;
  std::vector<std::unique_ptr<ChunkConnection>> lanes_;  // lanes_[0] is connection 0

  std::mutex mutex_;
  std::condition_variable changed_;
  connections::ConnectionGrowth growth_;
  std::uint64_t received_ = 0;
  Clock::time_point not_before_{};
  std::span<const FetchRequest> requests_;
  std::deque<Pending> pending_;
  std::size_t in_flight_ = 0;
  std::optional<Failure> failure_;
  std::vector<bool> running_;
};

}  // namespace

// The context is copied, but its emitter and control are references and must outlive the fetcher.
std::unique_ptr<ChunkFetcher> make_https_fetcher(const FetcherContext& context) {
  return std::make_unique<HttpsFetcher>(context);
}

}  // namespace ky::content
