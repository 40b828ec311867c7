#pragma once
// Simulation controls of the process-wide Windows stand-ins of
// platform/win32/: the DPI awareness setting and the live-object count.

#include <cstdint>
#include <optional>

#include "platform/win32/dpi_awareness.h"
#include "platform/win32/error.h"

namespace torvex::platform::sim::win32 {

/// The next awareness calls fail with `code` (before the once-only rule
/// applies); nullopt lets them through.
void fail_dpi_awareness(std::optional<platform::win32::Hresult> code);

/// The awareness set so far, if any.
std::optional<platform::win32::DpiAwarenessContext> dpi_awareness();

/// Calls of set_process_dpi_awareness_context so far.
std::uint64_t dpi_awareness_calls();

/// The process has no awareness set and no failure scripted.
void reset();

/// Stand-in graphics and media objects alive now.
std::int64_t live_objects();

}  // namespace torvex::platform::sim::win32
