/*
 * Checks the performance counter queries first against the real clock and then with scripted
 * answers. The script is process-wide state, so each test holds a scoped reset that keeps its
 * settings from reaching the next one.
 */
#include "platform/clock/performance_counter.h"

#include <gtest/gtest.h>

#include "platform/sim/clock.h"
#include "platform/sim/sim.h"

namespace torvex::platform::clock {
namespace {

TEST(PerformanceCounter, RealCounterIsNanosecondsAndNeverDecreases) {
  sim::ScopedReset reset{sim::clock::reset};
  EXPECT_EQ(query_performance_frequency(), 1'000'000'000);
  std::int64_t last = 0;
  for (int i = 0; i < 5000; ++i) {
    auto now = query_performance_counter();
    ASSERT_TRUE(now.has_value());
    // Equal readings are allowed, since two calls may fall within the same clock tick.
    ASSERT_GE(*now, last);
    last = *now;
  }
  EXPECT_GT(last, 0);
}

TEST(PerformanceCounter, SimulationScriptsEachQueryAndResetRestoresTheRealOne) {
  {
    sim::ScopedReset reset{sim::clock::reset};
    sim::clock::set_performance_frequency(std::nullopt);
    sim::clock::set_performance_counter(42);
    EXPECT_EQ(query_performance_frequency(), std::nullopt);
    EXPECT_EQ(query_performance_counter(), 42);

    // A negative frequency passes through unchanged; rejecting it is left to the caller.
    sim::clock::set_performance_frequency(-5);
    sim::clock::set_performance_counter(std::nullopt);
    EXPECT_EQ(query_performance_frequency(), -5);
    EXPECT_EQ(query_performance_counter(), std::nullopt);
  }
  // The scope above has ended, so both queries answer from the real clock again.
  EXPECT_EQ(query_performance_frequency(), 1'000'000'000);
  EXPECT_TRUE(query_performance_counter().has_value());
}

}  // namespace
}  // namespace torvex::platform::clock
