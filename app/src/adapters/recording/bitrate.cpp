#include "app/src/adapters/recording/bitrate.h"

#include <algorithm>
#include <cmath>

namespace torvex::adapters::recording {

std::uint32_t recommended_bitrate_mbps(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps) {
  // In f64 the product of two u32 values stays exact enough and cannot wrap.
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  const double rate = static_cast<double>(std::max<std::uint32_t>(fps, 1));
  const double mbps = (3.0 + 4.4 * pixels / 1'000'000.0) * (0.6 + 0.4 * rate / 60.0);
  // Clamp before converting: the raw value can exceed what u32 holds.
  return static_cast<std::uint32_t>(std::clamp(std::round(mbps), 4.0, 100.0));
}

}  // namespace torvex::adapters::recording
