#pragma once
// Capture items for windows and monitors, the monitor list and monitor
// device names. Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/src/adapters/recording/capture/errors.h"
#include "platform/wgc/wgc.h"
#include "platform/win32/monitors.h"

namespace torvex::adapters::recording::capture {

/// The item interop's CreateForWindow / CreateForMonitor; a success
/// without an item is an error too.
std::expected<std::shared_ptr<platform::wgc::GraphicsCaptureItem>, platform::win32::Error>
capture_item_for_window(platform::win32::Hwnd window);
std::expected<std::shared_ptr<platform::wgc::GraphicsCaptureItem>, platform::win32::Error>
capture_item_for_monitor(platform::win32::Hmonitor monitor);

/// The monitors in EnumDisplayMonitors order (monitor number n is entry
/// n - 1).
std::expected<std::vector<platform::win32::Hmonitor>, platform::win32::Error> enumerate_monitors();

/// The GDI device name ("\\.\DISPLAY1"): InfoFailed when the query fails,
/// StringConversion when the name is not valid UTF-16.
std::expected<std::string, CaptureMonitorError> monitor_device_name(
    platform::win32::Hmonitor monitor);

/// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> strict_from_wide(std::u16string_view text);

}  // namespace torvex::adapters::recording::capture
