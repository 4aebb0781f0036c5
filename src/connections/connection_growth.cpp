#include "connections/connection_growth.h"

#include <algorithm>

namespace ky::connections {

void ConnectionGrowth::first_byte(Clock::time_point now, std::uint64_t received) {
  if (sampling_) return;
  sampling_ = true;
  sample_start_ = now;
  sample_bytes_ = received;
}

bool ConnectionGrowth::should_add(Clock::time_point now, std::uint64_t received, bool splittable) {
  if (stopped_ || now < blocked_until_ || !sampling_ || now - sample_start_ < policy_.sample) return false;
  const double rate = static_cast<double>(received - sample_bytes_) /
                      std::chrono::duration<double>(now - sample_start_).count();
  // The first sample is the base; every later one judges the addition
  // made before it.
  if (measured_ && rate < base_rate_ * policy_.gain) {
    // A lossy line's samples wander: the addition gets a second sample
    // before the growth ends.
    if (!second_chance_) {
      second_chance_ = true;
      sample_start_ = now;
      sample_bytes_ = received;
      return false;
    }
    stopped_ = true;
    return false;
  }
  second_chance_ = false;
  base_rate_ = rate;
  measured_ = true;
  sampling_ = false;
  if (target_ >= policy_.max_connections || !splittable) {
    // Nothing to add now; the next sample judges the same count again.
    first_byte(now, received);
    return false;
  }
  ++target_;
  return true;
}

void ConnectionGrowth::slow_down(Clock::time_point until) {
  target_ = 1;
  blocked_until_ = std::max(blocked_until_, until);
  sampling_ = false;
  measured_ = false;
}

void ConnectionGrowth::extra_failed(Clock::time_point now) {
  ++extra_failures_;
  if (extra_failures_ >= policy_.resets_before_one) {
    target_ = 1;
    stopped_ = true;
    return;
  }
  if (target_ > 1) --target_;
  // The lost connection is not counted against the ones left.
  (void)now;
  sampling_ = false;
  measured_ = false;
}

}  // namespace ky::connections
