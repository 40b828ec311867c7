#pragma once
// Reads the monitors and top-level windows as they are now and lists them
// as capture sources. Never fails: a failed enumeration contributes no
// entries, a failed per-monitor read leaves its fact absent or 0. Runs on
// the caller's thread; nothing is cached.

#include <expected>
#include <vector>

#include "app/src/adapters/recording/wgc_direct/capture_sources.h"

namespace torvex::adapters::recording::wgc_direct {

/// Every monitor in EnumDisplayMonitors order with its device name, current
/// mode and display-config friendly name.
std::vector<MonitorFacts> gather_monitor_facts();

/// Every window EnumChildWindows of the desktop window hands out, with what
/// the window filter reads; none when the enumeration fails part way.
std::vector<WindowFacts> gather_window_facts();
/// The same, with the enumeration's failure reported.
std::expected<std::vector<WindowFacts>, platform::win32::Error> enumerate_window_facts();

/// The capture-source listing of this moment, windows probed by `probe`.
std::vector<records::BackendCaptureSource> list_capture_sources_now(GameWindowProbe& probe);

/// The same with the production probe (windows scored as games).
std::vector<records::BackendCaptureSource> list_capture_sources_now();

}  // namespace torvex::adapters::recording::wgc_direct
