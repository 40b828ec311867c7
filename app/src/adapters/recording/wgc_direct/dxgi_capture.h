#pragma once
// The "torvex-dxgi-capture" thread: duplicates the monitor that shows a
// fullscreen game, copies each new desktop image into a texture of its own
// and hands it to the session's frame handler at the target rate, stamped
// with the recorder clock. Reopens a lost duplication, shows black while
// the privacy guard says so, and switches the session to Graphics Capture
// when duplication keeps failing or the guard's condition lasts.

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "capture/duplication.h"
#include "capture/thread_end.h"
#include "platform/clock/clock.h"
#include "platform/dxgi/dxgi.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {

/// True while a duplication capture loop runs (read by the hotkeys).
bool dxgi_capture_active();

struct DxgiStarted {
  capture::SharedHandlerCell handler;
};
/// Duplication cannot be used; the session records through Graphics Capture
/// with the context handed back.
struct DxgiUnavailable {
  std::string reason;
  CaptureHandlerContext context;
};
struct DxgiFailed {
  std::string text;
};
using DxgiStartMessage = std::variant<DxgiStarted, DxgiUnavailable, DxgiFailed>;

/// What the duplication thread needs from outside.
struct DxgiDependencies {
  capture::HandlerFactory make_handler;
  /// The pacing sleeps, the 50 ms waits and the fallback's supervision.
  std::shared_ptr<platform::clock::Sleeper> sleeper;
};

/// An open duplication with its output's desktop rectangle.
struct OpenDuplication {
  ::torvex::capture::OutputDuplication duplication;
  platform::win32::Rect desktop;
};

/// Opens the duplication and checks its format (BGRA8) and rotation
/// (none); the reason text when it cannot be used.
std::expected<OpenDuplication, std::string> open_duplication_for_monitor(
    const std::shared_ptr<platform::d3d11::Device>& device,
    const std::shared_ptr<platform::d3d11::DeviceContext>& context,
    platform::dxgi::Hmonitor monitor);

struct CopyTexture {
  std::shared_ptr<platform::d3d11::Texture2D> texture;
  std::shared_ptr<platform::d3d11::RenderTargetView> view;
  platform::d3d11::Texture2DDesc desc;
};

/// A BGRA8 render target of the given size, cleared to opaque black.
std::expected<CopyTexture, platform::win32::Error> create_capture_copy_texture(
    platform::d3d11::Device& device, platform::d3d11::DeviceContext& context, std::uint32_t width,
    std::uint32_t height);

/// Pacing in 100-ns ticks for a target rate (0 counts as 1).
struct DxgiPacing {
  std::int64_t interval = 0;
  std::int64_t slack = 0;
  std::int64_t half_interval = 0;
};
DxgiPacing dxgi_pacing(std::uint32_t frame_rate);

/// The refresh rate is within 5 % of the target rate (all non-zero).
bool vblank_paced(std::uint32_t frame_rate, platform::dxgi::Rational refresh);

/// The thread's result: ok, or the error text (also recorded in the
/// session).
using DxgiResult = std::expected<void, std::string>;

/// The thread body. Sends exactly one start message, then captures until a
/// stop flag is set, the game window is gone, an error, or a switch.
DxgiResult run_dxgi_capture_loop(platform::win32::Hwnd game, CaptureHandlerContext context,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::promise<DxgiStartMessage> start,
                                 const DxgiDependencies& dependencies);

}  // namespace torvex::adapters::recording::wgc_direct
