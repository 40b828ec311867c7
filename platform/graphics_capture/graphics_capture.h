#pragma once
// Stand-in for the Graphics Capture support query ("is window and monitor
// capture available on this machine"). The answer is simulated: supported
// unless the control in sim.h, or TORVEX_SIM_GRAPHICS_CAPTURE=unsupported
// or =fail in the environment, says otherwise. Any thread.

#include <expected>

#include "platform/win32/error.h"

namespace torvex::platform::graphics_capture {

/// Whether capture sessions are supported, or the query's failure.
std::expected<bool, win32::Error> is_supported();

}  // namespace torvex::platform::graphics_capture
