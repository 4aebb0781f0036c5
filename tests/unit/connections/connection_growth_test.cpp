// When a download adds a connection, and when it goes back to one.
#include <gtest/gtest.h>

#include "connections/connection_growth.h"

namespace ky::connections {
namespace {

using std::chrono::milliseconds;

// A line whose total rate is `rate(count)` bytes per second: samples are
// taken the way the download takes them, one per added connection.
template <typename Rate>
unsigned grown_to(Rate rate, unsigned limit = 8) {
  ConnectionPolicy policy;
  policy.max_connections = limit;
  policy.sample = milliseconds(100);
  ConnectionGrowth growth(policy);
  auto now = Clock::time_point{};
  double received = 0;
  growth.first_byte(now, 0);
  for (int step = 0; step < 40; ++step) {
    now += milliseconds(100);
    received += rate(growth.target()) * 0.1;
    if (growth.should_add(now, static_cast<std::uint64_t>(received), true)) {
      EXPECT_LE(growth.target(), limit);
      growth.first_byte(now, static_cast<std::uint64_t>(received));
    }
  }
  return growth.target();
}

TEST(ConnectionGrowth, GrowsWhileEachAdditionStillPaysAndNeverPastEight) {
  // Each connection brings its own share (a lossy, distant line): all eight.
  EXPECT_EQ(grown_to([](unsigned n) { return 1e6 * n; }), 8u);
  // And never past the limit it was given.
  EXPECT_EQ(grown_to([](unsigned n) { return 1e6 * n; }, 3), 3u);
  // A clean, fast line the first connection already fills: the second
  // addition is judged and kept, nothing more.
  EXPECT_EQ(grown_to([](unsigned) { return 1e8; }), 2u);
  // Rate rising by 10 % per connection: below the 15 % gain, stops at two.
  EXPECT_EQ(grown_to([](unsigned n) { return 1e6 * (1.0 + 0.1 * (n - 1)); }), 2u);
  // Rising until four connections fill the line, then flat: five at most.
  const unsigned filled = grown_to([](unsigned n) { return 1e6 * std::min(n, 4u); });
  EXPECT_GE(filled, 4u);
  EXPECT_LE(filled, 5u);
}

TEST(ConnectionGrowth, ASlowDownGoesBackToOneAndWaitsItsTime) {
  ConnectionPolicy policy;
  policy.sample = milliseconds(100);
  ConnectionGrowth growth(policy);
  auto now = Clock::time_point{};
  growth.first_byte(now, 0);
  now += milliseconds(100);
  ASSERT_TRUE(growth.should_add(now, 100'000, true));
  ASSERT_EQ(growth.target(), 2u);
  growth.slow_down(now + milliseconds(1000));
  EXPECT_EQ(growth.target(), 1u);
  growth.first_byte(now, 100'000);
  now += milliseconds(500);
  EXPECT_FALSE(growth.should_add(now, 200'000, true));  // still within Retry-After
  now += milliseconds(600);
  growth.first_byte(now, 300'000);
  now += milliseconds(100);
  EXPECT_TRUE(growth.should_add(now, 400'000, true));  // measured afresh, grows again
}

TEST(ConnectionGrowth, RepeatedFailuresOfExtraConnectionsEndTheGrowth) {
  ConnectionPolicy policy;
  policy.sample = milliseconds(100);
  ConnectionGrowth growth(policy);
  auto now = Clock::time_point{};
  growth.first_byte(now, 0);
  now += milliseconds(100);
  ASSERT_TRUE(growth.should_add(now, 100'000, true));
  growth.extra_failed(now);
  EXPECT_EQ(growth.target(), 1u);
  growth.first_byte(now, 100'000);
  now += milliseconds(100);
  ASSERT_TRUE(growth.should_add(now, 200'000, true));
  growth.extra_failed(now);
  EXPECT_EQ(growth.target(), 1u);
  for (int i = 0; i < 5; ++i) {
    growth.first_byte(now, 0);
    now += milliseconds(200);
    EXPECT_FALSE(growth.should_add(now, 10'000'000u * static_cast<unsigned>(i + 1), true));
  }
  // Nothing to split: no addition either.
  ConnectionGrowth small(policy);
  small.first_byte({}, 0);
  EXPECT_FALSE(small.should_add(Clock::time_point{} + milliseconds(100), 100'000, false));
  EXPECT_EQ(small.target(), 1u);
}

}  // namespace
}  // namespace ky::connections
