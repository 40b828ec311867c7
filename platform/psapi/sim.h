#pragma once
// Simulation controls of the process memory counters
// (platform/psapi/psapi.h).

#include <optional>

#include "platform/psapi/psapi.h"

namespace torvex::platform::sim::psapi {

/// The call fails with `code`; nullopt lets it through.
void fail(std::optional<platform::win32::Hresult> code);
/// The call answers these counters instead of reading the process (all
/// zeros with a default value); nullopt reads the process again.
void set_counters(std::optional<platform::psapi::ProcessMemoryCountersEx> counters);

/// The real counters, no failure.
void reset();

}  // namespace torvex::platform::sim::psapi
