/*
 * Answers each query from the simulation when it holds a scripted answer, and from the monotonic
 * system clock otherwise.
 */
#include "platform/clock/performance_counter.h"

#include <time.h>

#include "platform/sim/clock.h"

namespace torvex::platform::clock {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::optional<std::int64_t> query_performance_frequency() {
  if (auto simulated = sim::clock::simulated_performance_frequency()) {
    // The scripted answer is itself optional, so a scripted failure comes back as nullopt here.
    return *simulated;
  }
  return kNanosPerSecond;
}

std::optional<std::int64_t> query_performance_counter() {
  if (auto simulated = sim::clock::simulated_performance_counter()) {
    return *simulated;
  }
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return std::nullopt;
  }
  // For example, 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

}  // namespace torvex::platform::clock
