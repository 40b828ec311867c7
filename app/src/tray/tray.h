#pragma once
// The tray icon: idle or recording image for the desktop's theme and scale,
// "Open Torvex" / "Quit Torvex" menu, left click reopening the window, and the
// quit procedure that gives the interface 2.5 s to flush before exit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/tray/icon_set.h"
#include "platform/clock/clock.h"
#include "platform/tray/tray.h"

namespace torvex::tray {

inline constexpr std::string_view kTrayId = "torvex-tray";
inline constexpr std::string_view kTooltip = "Torvex - recording in the background";
inline constexpr std::chrono::milliseconds kShutdownGrace{2500};

/// Image size of the scale bucket nearest to `scale` (ties to the smaller):
/// 1.0 → 16, 1.25 → 20, 1.5 → 24, 2.0 → 32; unknown → 16.
std::uint32_t icon_size_for_scale(std::optional<double> scale);

IconVariant icon_variant(bool recording, bool light_theme);

/// True only for a JSON object whose `active` is the boolean true.
bool recording_active(std::string_view status_payload);

/// Decodes PNG bytes to RGBA.
std::expected<platform::tray::Image, std::string> decode_png(std::span<const std::uint8_t> png);

/// What the tray needs of the application.
struct Hooks {
  std::function<void()> show_main_window;
  std::function<bool()> main_window_exists;
  /// Emits "torvex://before-exit" (null payload); false when the emit failed.
  std::function<bool()> emit_before_exit;
  std::function<void(int code)> exit;
  /// Runs a task on the asynchronous runtime.
  std::function<void(std::function<void()>)> spawn;
  /// Subscribes to "torvex://recording-status" for the rest of the process.
  std::function<void(std::function<void(std::string_view payload)>)> listen_recording_status;
  platform::clock::Clock* clock = nullptr;  // the grace wait; null: the real clock
};

/// Creates the tray with the idle image. Errors: an image that does not
/// decode, or the tray's own creation error.
std::expected<void, std::string> create_tray(Hooks hooks);

/// Swaps the image for a recording-status payload; a failure keeps the old one.
void update_tray_icon(std::string_view status_payload);

void handle_tray_icon_event(const Hooks& hooks, const platform::tray::IconEvent& event);
void handle_tray_menu_event(const Hooks& hooks, const std::string& menu_id);

/// Waits the grace period on the hooks' clock, then exits with 0.
void exit_after_shutdown_grace(const Hooks& hooks);

/// Ends a pending grace wait at exit (it then does not ask to exit again).
void shutdown();

/// Test seam: the image source (the compiled-in icons by default).
void set_icon_source_for_test(
    std::function<std::span<const std::uint8_t>(IconVariant, std::uint32_t)> source);

}  // namespace torvex::tray
