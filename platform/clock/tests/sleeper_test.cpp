/*
 * Polls a manual clock up to a deadline through a sleeper that advances that same clock, so the
 * simulated seconds cost no real waiting.
 */
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"

namespace torvex::platform::clock {
namespace {

using namespace std::chrono_literals;

TEST(AdvancingSleeper, EachPauseMovesTheManualClockAndWakesItsDueSleepers) {
  auto manual = std::make_shared<ManualClock>();
  AdvancingSleeper sleeper(manual);
  const auto start = manual->now_steady();
  const auto wall = manual->now_system();
  // A 5 s deadline polled every millisecond ends after 5000 pauses.
  int polls = 0;
  const auto deadline = start + 5s;
  // The comparison is strict: after pause 5000 the reading equals the deadline and the loop ends.
  while (manual->now_steady() < deadline) {
    sleeper.sleep_for(1ms);
    ++polls;
  }
  EXPECT_EQ(polls, 5000);
  EXPECT_EQ(sleeper.pauses(), 5000u);
  EXPECT_EQ(manual->now_system() - wall, 5s);
}

}  // namespace
}  // namespace torvex::platform::clock
