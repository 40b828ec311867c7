/*
 * Tests the conversion of performance counter readings to 100-ns ticks. The first test feeds
 * simulated frequencies and counters, including failed queries, through the platform's simulation
 * hooks and compares exact results. The second takes many readings in a row and checks their
 * order.
 */
#include "core/src/base/recorder_clock.h"

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/clock.h"
#include "platform/sim/sim.h"

namespace torvex::base {
namespace {

namespace sim = platform::sim;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(RecorderClock, ConvertsCounterToHundredNanosecondTicks) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> frequency;  // nullopt: the query fails
    std::optional<std::int64_t> counter;
    std::optional<std::int64_t> expected;
  };
  // With 3 MHz and a counter of 1 the result is 10,000,000 / 3,000,000 = 3.33, truncated to 3. The
  // 3 GHz row divides INT64_MAX by 300, which is right only if the product is held in more than 64
  // bits.
  const std::vector<Case> cases = {
      {"frequency equals tick rate", 10'000'000, 123'456'789, 123'456'789},
      {"3 MHz", 3'000'000, 3'000'000, 10'000'000},
      {"truncates toward zero", 3'000'000, 1, 3},
      {"near the top at 1 GHz", 1'000'000'000, 9'000'000'000'000'000'000, 90'000'000'000'000'000},
      {"exact beyond 64-bit product", 3'000'000'000, kMax, 30'744'573'456'182'586},
      {"quotient above int64 saturates", 1, kMax, kMax},
      {"counter zero", 1'000'000'000, 0, 0},
      {"frequency query fails", std::nullopt, 5, std::nullopt},
      {"frequency zero", 0, 5, std::nullopt},
      {"frequency negative", -1'000, 5, std::nullopt},
      {"counter query fails", 10'000'000, std::nullopt, std::nullopt},
      {"counter negative", 10'000'000, -1, std::nullopt},
  };
  sim::ScopedReset reset{sim::clock::reset};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::clock::set_performance_frequency(c.frequency);
    sim::clock::set_performance_counter(c.counter);
    EXPECT_EQ(qpc_now_100ns(), c.expected);
  }
}

TEST(RecorderClock, RealReadingsNeverDecrease) {
  sim::ScopedReset reset{sim::clock::reset};
  std::int64_t last = 0;
  for (int i = 0; i < 5000; ++i) {
    std::optional<std::int64_t> now = qpc_now_100ns();
    ASSERT_TRUE(now.has_value());
    // Equal neighbours are allowed, since two close readings can truncate to the same tick.
    ASSERT_GE(*now, last);
    last = *now;
  }
}

}  // namespace
}  // namespace torvex::base
