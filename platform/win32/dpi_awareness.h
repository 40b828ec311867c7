#pragma once
// SetProcessDpiAwarenessContext stand-in: the awareness is a process-wide
// setting that can be set once; every later call is refused with
// E_ACCESSDENIED, as the system does.

#include <cstdint>
#include <expected>

#include "platform/win32/error.h"

namespace torvex::platform::win32 {

enum class DpiAwarenessContext : std::intptr_t {
  Unaware = -1,
  SystemAware = -2,
  PerMonitorAware = -3,
  PerMonitorAwareV2 = -4,
};

std::expected<void, Error> set_process_dpi_awareness_context(DpiAwarenessContext context);

}  // namespace torvex::platform::win32
