#pragma once
// Simulation controls of the window world (platform/win32/window_world.h),
// the monitor queries (platform/win32/monitors.h) and the thread message
// queues (platform/win32/message_queue.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/window_world.h"

namespace torvex::platform::sim::win32 {

using platform::win32::Hresult;
using platform::win32::Hwnd;
using platform::win32::Rect;

struct Window {
  Hwnd handle = 0;
  std::uint32_t pid = 0;
  std::uint32_t thread_id = 0;
  bool visible = true;
  bool cloaked = false;
  bool minimized = false;
  std::u16string class_name;
  std::u16string title;
  /// DWM extended frame bounds; GetWindowRect answers the same unless
  /// `window_rect` is set.
  Rect frame;
  std::optional<Rect> window_rect;
  /// Client rectangle (left and top 0 on Windows).
  Rect client;
  std::uint32_t dpi = 96;
  std::optional<Hresult> frame_failure;
  std::optional<Hresult> window_rect_failure;
  std::optional<Hresult> client_failure;
  std::optional<Hresult> cloak_failure;
  /// GWL_STYLE without WS_VISIBLE (that bit follows `visible`), GWL_EXSTYLE.
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
};

struct Process {
  std::uint32_t pid = 0;
  std::u16string image_path;
  /// OpenProcess with the limited query right alone, and with the query and
  /// VM-read rights (GetModuleBaseNameW's).
  std::optional<Hresult> limited_open_failure;
  std::optional<Hresult> full_open_failure;
  std::optional<Hresult> query_failure;
  /// GetModuleBaseNameW's answer for the main module; absent: it fails.
  std::optional<std::u16string> module_name;
};

/// Replaces the windows; z-order is list order, topmost first.
void set_windows(std::vector<Window> windows);
/// Changes one window in place; false when there is none.
bool update_window(Hwnd handle, const std::function<void(Window&)>& change);
/// Puts a window (new or existing) at z-order position `position` (0 = top).
void insert_window(Window window, std::size_t position);
void remove_window(Hwnd handle);
void set_foreground(Hwnd handle);

void set_processes(std::vector<Process> processes);

/// CloseHandle fails with `code` (after giving the handle back) while set.
void fail_close_handle(std::optional<Hresult> code);
/// Process handles opened and not closed yet.
std::size_t live_process_handles();

/// EnumChildWindows fails with `code` after handing out `after` windows;
/// nullopt lets it through.
void fail_enum_child_windows(std::optional<Hresult> code, std::size_t after = 0);

/// Monitor query failures: EnumDisplayMonitors and GetMonitorInfoW.
void fail_enum_display_monitors(std::optional<Hresult> code);
void fail_get_monitor_info(std::optional<Hresult> code);
/// GetMonitorInfoW reports this device name (raw units) for the monitor
/// instead of the topology's.
void set_monitor_device_name(std::uintptr_t monitor, std::u16string units);

/// PostThreadMessageW fails with `code` while set (before any queue check).
void fail_post_thread_message(std::optional<Hresult> code);
/// The next posts answer these codes in order, one each, before the set
/// failure and the queue check apply (an entry 0 lets its post through).
void script_posts(std::vector<Hresult> codes);
/// Posts refused so far (scripted or for want of a queue).
std::uint64_t refused_posts();

/// No monitor failures, no device-name overrides, and the displays reset
/// (platform/win32/display_sim.h).
void reset_monitor_queries();

/// No windows, no processes, no foreground window, no monitor failures, no
/// enumeration or close failure; the live-handle count is kept.
void reset_windows();

}  // namespace torvex::platform::sim::win32
