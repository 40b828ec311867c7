#pragma once
// Window, DWM and process queries of User32, DWM and Kernel32 over the
// simulated window world of platform/win32/window_sim.h: top-level windows in
// z-order (topmost first) with their process, visibility, cloaking, class,
// title, rectangles and DPI, the foreground window, and process image paths.
// Any thread; each query reads the world as it is at that moment.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "platform/win32/error.h"

namespace torvex::platform::win32 {

/// A window handle (HWND); 0 is no window.
using Hwnd = std::uintptr_t;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;

/// GetCurrentProcessId.
std::uint32_t get_current_process_id();
/// GetDesktopWindow: the root of the window tree, never 0 and never one of
/// the simulated windows.
Hwnd get_desktop_window();
/// EnumChildWindows: `callback` for each descendant of `parent` in z-order
/// (for the desktop window every simulated window, children included) until
/// it answers false. The windows are taken as they are at the call. A failure
/// may come after some windows were already handed out.
std::expected<void, Error> enum_child_windows(Hwnd parent,
                                              const std::function<bool(Hwnd)>& callback);
/// GetWindowLongPtrW with GWL_STYLE (WS_VISIBLE follows the visibility) or
/// GWL_EXSTYLE; 0 for no window or another index.
std::intptr_t get_window_long_ptr(Hwnd window, int index);

/// IsWindow.
bool is_window(Hwnd window);
/// IsWindowVisible.
bool is_window_visible(Hwnd window);
/// IsIconic: the window is minimized.
bool is_iconic(Hwnd window);

/// GetWindowThreadProcessId: the process id (0 for no window), and the
/// thread id through `thread_id` when given.
std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* thread_id = nullptr);
/// DwmGetWindowAttribute(DWMWA_EXTENDED_FRAME_BOUNDS).
std::expected<Rect, Error> dwm_extended_frame_bounds(Hwnd window);
/// DwmGetWindowAttribute(DWMWA_CLOAKED): non-zero when cloaked.
std::expected<std::uint32_t, Error> dwm_cloaked(Hwnd window);
/// GetWindowRect.
std::expected<Rect, Error> get_window_rect(Hwnd window);
/// GetClientRect (the error is the last error code).
std::expected<Rect, Error> get_client_rect(Hwnd window);
/// GetDpiForWindow: 0 for no window.
std::uint32_t get_dpi_for_window(Hwnd window);
/// GetWindow(GW_HWNDPREV): the window just above in z-order, 0 at the top.
Hwnd get_window_prev(Hwnd window);
/// GetForegroundWindow: 0 when no window has the foreground.
Hwnd get_foreground_window();
/// GetClassNameW / GetWindowTextW into a buffer of `capacity` units
/// (including the terminating 0): at most capacity - 1 units, as stored
/// (the text may hold unpaired surrogates).
std::u16string get_class_name(Hwnd window, std::size_t capacity);
std::u16string get_window_text(Hwnd window, std::size_t capacity);

/// A process opened with PROCESS_QUERY_LIMITED_INFORMATION.
struct ProcessHandle {
  std::uint32_t pid = 0;
};
/// OpenProcess.
std::expected<ProcessHandle, Error> open_process(std::uint32_t pid);
/// QueryFullProcessImageNameW into `capacity` units: a path that does not
/// fit is ERROR_INSUFFICIENT_BUFFER.
std::expected<std::u16string, Error> query_full_process_image_name(const ProcessHandle& process,
                                                                   std::size_t capacity);

}  // namespace torvex::platform::win32
