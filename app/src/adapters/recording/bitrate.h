#pragma once
// The automatic video bitrate for an output size and frame rate.

#include <cstdint>

namespace torvex::adapters::recording {

/// (3 + 4.4 * width * height / 1e6) * (0.6 + 0.4 * max(fps, 1) / 60) Mbit/s,
/// rounded half away from zero and held to 4..=100. Pure; never fails.
std::uint32_t recommended_bitrate_mbps(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps);

}  // namespace torvex::adapters::recording
