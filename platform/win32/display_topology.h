#pragma once
// Inside the monitor and display stand-ins: the simulated monitors in
// enumeration order with the device names GetMonitorInfoW reports. Not for
// callers.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/window_world.h"

namespace torvex::platform::win32::detail {

struct TopologyMonitor {
  std::uintptr_t handle = 0;
  /// The device name as GetMonitorInfoW reports it (overrides applied).
  std::u16string device_name;
  Rect desktop;
  /// Refresh rate as a fraction; denominator 0 means unknown.
  std::uint32_t refresh_numerator = 0;
  std::uint32_t refresh_denominator = 0;
  /// The adapter driving the monitor and the monitor's place on it.
  std::uint32_t adapter_low = 0;
  std::int32_t adapter_high = 0;
  std::uint32_t output_index = 0;
};

/// Every monitor, in EnumDisplayMonitors order; no failure applies.
std::vector<TopologyMonitor> display_topology();

}  // namespace torvex::platform::win32::detail
