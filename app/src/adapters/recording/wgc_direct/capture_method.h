#pragma once
// The capture method of a recording session, chosen once at its start:
// desktop duplication only for a game window that covers its whole monitor
// (and, under auto, only where Graphics Capture cannot hide its border),
// Graphics Capture for everything else. Runs on the session-start thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/recording_error.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "app/src/adapters/recording/wgc_direct/dxgi_capture.h"
#include "core/src/base/thread.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {

enum class CaptureMethod : std::uint8_t { Auto = 0, Wgc = 1, Dxgi = 2 };

/// "auto", "wgc" or "dxgi", as the logs name the method.
std::string_view capture_method_name(CaptureMethod method);

/// The window handle of "wgc://window/0x<hex>" (an optional "+", at least
/// one digit, at most 64 bits); nothing for every other id.
std::optional<platform::win32::Hwnd> parse_window_source(std::string_view source_id);

/// The DWM extended frame bounds, else GetWindowRect, else nothing.
std::optional<platform::win32::Rect> window_frame_rect(platform::win32::Hwnd window);

/// The window's rectangle contains its monitor's full rectangle.
bool window_covers_its_monitor(platform::win32::Hwnd window);

/// A running desktop duplication capture: stop it by setting `stop` (or the
/// session's stop flag), then join `thread`.
/// How the duplication thread ended, once it has.
using DxgiThreadResult = std::optional<std::expected<DxgiResult, ::torvex::capture::AbnormalEnd>>;

struct DxgiCaptureHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  capture::SharedHandlerCell handler;
  base::NamedThread thread;
  std::shared_ptr<DxgiThreadResult> result;
};

struct WgcChoice {
  CaptureHandlerContext context;
};
using CaptureMethodOutcome = std::variant<WgcChoice, DxgiCaptureHandle, RecordingError>;

/// Graphics Capture with the context handed back unchanged, a started
/// duplication thread, or the adapter failure of a duplication start. Blocks
/// until the duplication thread's first message when it starts one.
CaptureMethodOutcome choose_capture_method(CaptureMethod method, bool border_can_be_hidden,
                                           CaptureHandlerContext context,
                                           const DxgiDependencies& dependencies);

}  // namespace torvex::adapters::recording::wgc_direct
