/*
 * Picks a frame's time, the producer's stamp before the platform frame's, and limits content sides
 * to the texture.
 */
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"

#include <algorithm>

namespace torvex::adapters::recording::wgc_direct {

std::optional<std::int64_t> CaptureFrame::time() const {
  if (capture_time) {
    return capture_time;
  }
  if (capture_frame) {
    return capture_frame->system_relative_time();
  }
  return std::nullopt;
}

std::uint32_t clamp_content_side(std::int64_t content, std::uint32_t texture) {
  // A zero texture side would put the upper bound below 1, which std::clamp forbids.
  std::int64_t limit = std::max<std::int64_t>(texture, 1);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(content, 1, limit));
}

}  // namespace torvex::adapters::recording::wgc_direct
