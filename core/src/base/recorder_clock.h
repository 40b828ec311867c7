#pragma once
// The recorder clock: the one time base of a recording (hotkey presses,
// video frames, audio chunks, clip windows), in 100-ns ticks of the
// performance counter, the unit device times arrive in.

#include <cstdint>
#include <optional>

namespace torvex::base {

/// The performance counter in 100-ns ticks (counter * 10^7 / frequency,
/// truncated, clamped to INT64_MAX); nullopt when a query fails, the
/// frequency is not positive or the counter is negative. Nothing is cached.
std::optional<std::int64_t> qpc_now_100ns();

}  // namespace torvex::base
