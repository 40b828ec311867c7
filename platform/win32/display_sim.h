#pragma once
// Simulation controls of the display queries (platform/win32/display.h) and
// of the monitor enumeration order. A display is found by its GDI device
// name; one without a record reads its mode from the topology and has an
// active path with an empty friendly name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::sim::win32 {

using platform::win32::Hresult;

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
};

struct Display {
  /// The current mode; nullopt reads it from the topology's monitor.
  std::optional<DisplayMode> mode;
  /// EnumDisplaySettingsW answers false.
  bool settings_fail = false;
  /// The display has an active display-config path.
  bool active_path = true;
  /// monitorFriendlyDeviceName of the path's target.
  std::u16string friendly_name;
  /// DisplayConfigGetDeviceInfo of this path's source or target name fails.
  std::optional<Hresult> source_name_failure;
  std::optional<Hresult> target_name_failure;
};

void set_display(std::u16string device_name, Display display);

enum class DisplayConfigPoint : std::uint8_t { BufferSizes, Query };
/// GetDisplayConfigBufferSizes or QueryDisplayConfig fails with `code`;
/// nullopt lets it through.
void fail_display_config(DisplayConfigPoint point, std::optional<Hresult> code);

/// EnumDisplayMonitors hands these monitors out first, in this order, then
/// the other monitors of the topology in its order; handles the topology
/// does not have are skipped. Empty: topology order.
void set_monitor_order(std::vector<std::uintptr_t> order);

/// No display records, no failures, topology order.
void reset_displays();

}  // namespace torvex::platform::sim::win32
