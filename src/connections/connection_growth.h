#pragma once
// How many connections a download keeps: one at first, then one more at a
// time for as long as each addition still raised the total rate by the
// policy's gain (15 %), never more than eight. A server that asks us to slow
// down (429, 503) or keeps resetting extra connections brings it back to
// one, and nothing is added again before the wait it named is over.
// Decisions only; the download carries them out.
#include <chrono>
#include <cstdint>

namespace ky::connections {

using Clock = std::chrono::steady_clock;

struct ConnectionPolicy {
  unsigned max_connections = 8;
  double gain = 1.15;
  // How long a count of connections is measured, from the newest
  // connection's first byte, before the next addition is judged.
  std::chrono::milliseconds sample{500};
  // A new connection takes half of the largest piece still to come, and
  // only when that half is at least this large.
  std::uint64_t min_split = 4u << 20;
  // Extra connections reset (or broken off) this often send the download
  // back to one connection for good.
  unsigned resets_before_one = 2;
};

class ConnectionGrowth {
 public:
  explicit ConnectionGrowth(const ConnectionPolicy& policy) : policy_(policy) {}

  unsigned target() const { return target_; }
  // The newest connection received its first byte: its sample starts.
  void first_byte(Clock::time_point now, std::uint64_t received);
  // Whether one connection should be added now, given every byte received
  // so far. A yes raises the target by one; the caller starts it.
  bool should_add(Clock::time_point now, std::uint64_t received, bool splittable);
  // 429 or 503: one connection, and none added before `until`.
  void slow_down(Clock::time_point until);
  // An extra connection was reset, stalled or broke off.
  void extra_failed(Clock::time_point now);
  // The server does not serve ranges (or not as asked): one connection, for good.
  void ranges_refused() { target_ = 1; stopped_ = true; }
  // An extra connection ended with nothing left to take.
  void connection_ended() {
    if (target_ > 1) --target_;
  }
  // While paused no sample is valid.
  void restart_sample() { sampling_ = false; measured_ = false; }

 private:
  ConnectionPolicy policy_;
  unsigned target_ = 1;
  bool stopped_ = false;          // growth is over for this download
  bool sampling_ = false;         // the newest count is being measured
  bool measured_ = false;         // base_rate_ belongs to the current count
  bool second_chance_ = false;    // the current count's first sample fell short
  Clock::time_point sample_start_{};
  std::uint64_t sample_bytes_ = 0;
  double base_rate_ = 0.0;        // the rate before the newest addition
  Clock::time_point blocked_until_{};
  unsigned extra_failures_ = 0;
};

}  // namespace ky::connections
