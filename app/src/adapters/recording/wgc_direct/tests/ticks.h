#pragma once
// One simulated second in the recorder's 100-ns ticks, shared by the test
// sources so they can be compiled together.

#include <cstdint>

#include "app/src/adapters/recording/wgc_direct/segment_ring.h"

namespace torvex::adapters::recording::wgc_direct::testing {

inline constexpr std::int64_t kSecond = kTicksPerSecond;

}  // namespace torvex::adapters::recording::wgc_direct::testing
