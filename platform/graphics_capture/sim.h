#pragma once
// Simulation control of the Graphics Capture support query
// (platform/graphics_capture/graphics_capture.h).

#include "platform/win32/error.h"

namespace torvex::platform::sim::graphics_capture {

enum class Support { Supported, Unsupported, QueryFails };

/// Scripts the answer; `code` is the failure of QueryFails.
void set_support(Support support, platform::win32::Hresult code = platform::win32::kEFail);

/// Back to the environment variable (else supported).
void reset();

}  // namespace torvex::platform::sim::graphics_capture
