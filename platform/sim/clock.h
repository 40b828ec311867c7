#pragma once
// Simulation controls of the performance counter stand-in
// (platform/clock/performance_counter.h). Without a control set, the real
// monotonic clock answers.

#include <cstdint>
#include <optional>

namespace torvex::platform::sim::clock {

/// Makes the frequency query return `value`; nullopt makes the query fail.
void set_performance_frequency(std::optional<std::int64_t> value);

/// Makes the counter query return `value`; nullopt makes the query fail.
void set_performance_counter(std::optional<std::int64_t> value);

/// Back to the real clock for both queries.
void reset();

/// What the stand-in consults: absent when the query is not simulated;
/// otherwise the simulated answer (nullopt inside means the query fails).
std::optional<std::optional<std::int64_t>> simulated_performance_frequency();
std::optional<std::optional<std::int64_t>> simulated_performance_counter();

}  // namespace torvex::platform::sim::clock
