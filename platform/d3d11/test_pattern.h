#pragma once
// A moving test picture for the simulated capture sources: colour bars with
// a bright square that moves with the frame number, so consecutive frames
// differ and a stuck or repeated frame is visible in the output.

#include <cstdint>

#include "platform/d3d11/d3d11.h"

namespace torvex::platform::d3d11 {

/// Paints frame `frame` of the pattern into a BGRA, RGBA or NV12 texture.
/// The same frame number always gives the same pixels.
void fill_test_pattern(Texture2D& texture, std::uint64_t frame);

}  // namespace torvex::platform::d3d11
