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

/// GetWindowTextLengthW: the title's length in UTF-16 units, 0 for no
/// window or an empty title.
std::size_t get_window_text_length(Hwnd window);

inline constexpr std::uint32_t kProcessVmRead = 0x0010;
inline constexpr std::uint32_t kProcessQueryInformation = 0x0400;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

/// An open process handle with the access it was opened with; each one must
/// go back through close_handle.
struct ProcessHandle {
  std::uint32_t pid = 0;
  std::uint32_t access = 0;
  std::uintptr_t value = 0;
};
/// OpenProcess (not inheritable). PROCESS_QUERY_INFORMATION implies the
/// limited query right, as on Windows.
std::expected<ProcessHandle, Error> open_process(
    std::uint32_t pid, std::uint32_t access = kProcessQueryLimitedInformation);
/// CloseHandle. A failing close still gives the handle back.
std::expected<void, Error> close_handle(const ProcessHandle& process);
/// QueryFullProcessImageNameW into `capacity` units: a path that does not
/// fit is ERROR_INSUFFICIENT_BUFFER; a handle without a query right or one
/// already closed is ERROR_ACCESS_DENIED / ERROR_INVALID_HANDLE.
std::expected<std::u16string, Error> query_full_process_image_name(const ProcessHandle& process,
                                                                   std::size_t capacity);

}  // namespace torvex::platform::win32
