#pragma once
// Stand-in for the system performance counter: a monotonic count and its
// frequency in counts per second. On Linux the count is CLOCK_MONOTONIC in
// nanoseconds and the frequency 1,000,000,000. Either query can be made to
// fail or to answer a chosen value through platform/sim/clock.h.

#include <cstdint>
#include <optional>

namespace torvex::platform::clock {

/// Counts per second; nullopt when the query fails.
std::optional<std::int64_t> query_performance_frequency();

/// The current count; nullopt when the query fails.
std::optional<std::int64_t> query_performance_counter();

}  // namespace torvex::platform::clock
