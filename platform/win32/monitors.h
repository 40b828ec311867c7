#pragma once
// Monitor queries of User32 over the simulated display topology (the
// monitors of the adapters in platform/dxgi/sim.h, in adapter order). Any
// thread.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/window_world.h"

namespace torvex::platform::win32 {

/// A monitor handle (HMONITOR); 0 is no monitor.
using Hmonitor = std::uintptr_t;

inline constexpr std::uint32_t kMonitorInfoExSize = 104;

/// MONITORINFOEXW.
struct MonitorInfo {
  Rect monitor;
  Rect work;
  std::uint32_t flags = 0;
  /// szDevice up to its first 0, as raw units.
  std::u16string device;
};

enum class MonitorDefault : std::uint32_t { ToNull = 0, ToPrimary = 1, ToNearest = 2 };

/// EnumDisplayMonitors(no DC, no clip): the handles in callback order.
std::expected<std::vector<Hmonitor>, Error> enum_display_monitors();
/// GetMonitorInfoW with a MONITORINFOEXW (size field 104).
std::expected<MonitorInfo, Error> get_monitor_info(Hmonitor monitor);
/// MonitorFromWindow: the monitor with the largest overlap of the window's
/// rectangle; with ToNull 0 when it overlaps none or is no window.
Hmonitor monitor_from_window(Hwnd window, MonitorDefault flags);

}  // namespace torvex::platform::win32
