/*
 * Decides at session start whether a recording runs on Graphics Capture or on a desktop
 * duplication thread. The requested method, the border support, the source id and the window's
 * rectangle against its monitor are checked in that order, and the first one that speaks for
 * Graphics Capture ends the choice. Otherwise the capture context moves into a new thread, and the
 * caller blocks until that thread reports that it started, is unavailable or failed. Only the
 * unavailable message carries the context back, so only then can Graphics Capture still take over.
 */
#include "app/src/adapters/recording/wgc_direct/capture_method.h"

#include <future>

#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"
#include "core/src/log/log.h"
#include "platform/win32/monitors.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;

constexpr std::string_view kLogTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";

}  // namespace

std::string_view capture_method_name(CaptureMethod method) {
  switch (method) {
    case CaptureMethod::Wgc:
      return "wgc";
    case CaptureMethod::Dxgi:
      return "dxgi";
    case CaptureMethod::Auto:
      break;
  }
  return "auto";
}

std::optional<win32::Hwnd> parse_window_source(std::string_view source_id) {
  if (source_id.size() < kWindowSourcePrefix.size() ||
      !source_id.starts_with(kWindowSourcePrefix)) {
    return std::nullopt;
  }
  auto handle = parse_unsigned(source_id.substr(kWindowSourcePrefix.size()), 16);
  if (!handle) return std::nullopt;
  return static_cast<win32::Hwnd>(*handle);
}

std::optional<win32::Rect> window_frame_rect(win32::Hwnd window) {
  // The DWM bounds come first because GetWindowRect can include invisible resize borders around
  // the visible frame.
  if (auto frame = win32::dwm_extended_frame_bounds(window)) return *frame;
  if (auto rect = win32::get_window_rect(window)) return *rect;
  return std::nullopt;
}

bool window_covers_its_monitor(win32::Hwnd window) {
  auto rect = window_frame_rect(window);
  if (!rect) return false;
  // ToNull yields 0 for a window that touches no monitor, instead of the nearest one, so an
  // off-screen window counts as not covering.
  auto monitor = win32::monitor_from_window(window, win32::MonitorDefault::ToNull);
  if (monitor == 0) return false;
  auto info = win32::get_monitor_info(monitor);
  if (!info) return false;
  const auto& m = info->monitor;
  // On a monitor from 0,0 to 1920,1080 a window from -8,-8 to 1928,1088 passes, while one whose
  // bottom edge is at 1040 fails.
  return rect->left <= m.left && rect->top <= m.top && rect->right >= m.right &&
         rect->bottom >= m.bottom;
}

CaptureMethodOutcome choose_capture_method(CaptureMethod method, bool border_can_be_hidden,
                                           CaptureHandlerContext context,
                                           const DxgiDependencies& dependencies) {
  // Moves the context out, so it may run once at most, and only before the context goes into the
  // thread's arguments below.
  auto wgc = [&](std::string_view reason) -> CaptureMethodOutcome {
    TORVEX_INFO(
        kLogTarget, "recording capture method: WGC", log::display("source_id", context.source_id),
        log::display("requested", capture_method_name(method)), log::display("reason", reason));
    return WgcChoice{std::move(context)};
  };
  if (method == CaptureMethod::Wgc) return wgc("capture method set to WGC");
  if (method == CaptureMethod::Auto && border_can_be_hidden) {
    return wgc("auto: WGC can hide its capture border on this Windows build");
  }
  auto window = parse_window_source(context.source_id);
  if (!window) return wgc("monitor sources use WGC");
  if (!window_covers_its_monitor(*window)) {
    return wgc("game window does not cover its monitor (not fullscreen)");
  }

  std::promise<DxgiStartMessage> start;
  auto first = start.get_future();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Copied now because the context, and its id with it, is moved away before the later log lines
  // need it.
  std::string source_id = context.source_id;
  auto result = std::make_shared<DxgiThreadResult>();
  // The thread owns its arguments.
  auto arguments =
      std::make_shared<std::tuple<CaptureHandlerContext, std::promise<DxgiStartMessage>>>(
          std::move(context), std::move(start));
  // A promise can only be moved, so the shared tuple lets the lambda stay copyable. The result is
  // written without a lock once the loop has ended: read it only after joining the thread.
  auto spawned = base::spawn_named(
      "torvex-dxgi-capture", [game = *window, arguments, stop, result, dependencies] {
        *result = ::torvex::capture::run_until_abnormal_end([&] {
          return run_dxgi_capture_loop(game, std::move(std::get<0>(*arguments)), stop,
                                       std::move(std::get<1>(*arguments)), dependencies);
        });
      });
  if (!spawned) return RecordingError::adapter(spawned.error());

  DxgiStartMessage message;
  try {
    // A promise destroyed without a value makes get() throw, so a loop that ends before reporting
    // does not leave this caller blocked.
    message = first.get();
  } catch (const std::future_error&) {
    spawned->join();
    return RecordingError::adapter("DXGI capture thread exited during startup");
  }
  if (auto* started = std::get_if<DxgiStarted>(&message)) {
    TORVEX_INFO(kLogTarget, "recording capture method: DXGI desktop duplication",
                log::display("source_id", source_id),
                log::display("requested", capture_method_name(method)));
    return DxgiCaptureHandle{stop, started->handler, std::move(*spawned), result};
  }
  // The stop flag is not set here: this join counts on the loop returning by itself after it
  // reported anything but a start.
  spawned->join();
  if (auto* unavailable = std::get_if<DxgiUnavailable>(&message)) {
    TORVEX_INFO(kLogTarget, "DXGI duplication unavailable; recording capture method: WGC",
                log::display("source_id", source_id),
                log::display("requested", capture_method_name(method)),
                log::display("reason", unavailable->reason));
    return WgcChoice{std::move(unavailable->context)};
  }
  return RecordingError::adapter(std::get<DxgiFailed>(message).text);
}

}  // namespace torvex::adapters::recording::wgc_direct
