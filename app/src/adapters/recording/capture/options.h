#pragma once
// Windows Graphics Capture session options: the per-session pacing and
// border choice, the property probes, the check before the frame pool exists
// and the setters applied just before StartCapture, and the title-bar height
// of a captured window. Probes and the pacing run on any thread; the
// setters on the capture thread that owns the session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "app/src/adapters/recording/capture/errors.h"
#include "platform/wgc/wgc.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::capture {

enum class BorderChoice : std::uint8_t { Default, WithoutBorder };

struct WgcSessionOptions {
  BorderChoice border = BorderChoice::Default;
  std::optional<std::chrono::nanoseconds> min_update_interval;
};

/// A quarter of one frame's time as the minimum update interval and no
/// border, each where the platform has the property.
WgcSessionOptions apply_wgc_frame_pacing(std::uint32_t frame_rate);

/// The five options of a capture thread: 0 leaves the platform default.
struct SessionOptionValues {
  std::uint8_t cursor = 0;             // 1 with cursor, 2 without
  std::uint8_t border = 0;             // 1 with border, 2 without
  std::uint8_t secondary_windows = 0;  // 1 include, 2 exclude
  std::optional<std::chrono::nanoseconds> min_update_interval;
  std::uint8_t dirty_region = 0;  // 1 report only, 2 report and render
};

std::expected<bool, platform::win32::Error> wgc_supported();
std::expected<bool, platform::win32::Error> wgc_cursor_toggle_supported();
std::expected<bool, platform::win32::Error> wgc_border_toggle_supported();
std::expected<bool, platform::win32::Error> wgc_secondary_windows_supported();
std::expected<bool, platform::win32::Error> wgc_min_update_interval_supported();
std::expected<bool, platform::win32::Error> wgc_dirty_region_supported();

/// Capture supported, and every option that is set supported too.
std::expected<void, CaptureSessionError> check_session_options(const SessionOptionValues& options);
/// Checks each set option again and sets it on `session`; unset options are
/// never touched.
std::expected<void, CaptureSessionError> apply_session_options(
    platform::wgc::GraphicsCaptureSession& session, const SessionOptionValues& options);

/// Frame height minus the client height scaled by the window's DPI.
std::expected<std::uint32_t, CaptureWindowError> window_title_bar_height(
    platform::win32::Hwnd window);

}  // namespace torvex::adapters::recording::capture
