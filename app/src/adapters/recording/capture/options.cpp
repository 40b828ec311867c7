/*
 * Decides which capture session options the platform can take and sets them on a session. The
 * public probes ask for a property and for capture support in general; pacing, the early check and
 * the setters all build on them. Pacing treats a failed probe as a missing property and carries
 * on, while the check and the setters return it as an error. A window's title-bar height is worked
 * out separately from its frame, client area and DPI.
 */
#include "app/src/adapters/recording/capture/options.h"

#include <algorithm>
#include <cmath>

#include "core/src/log/log.h"

namespace torvex::adapters::recording::capture {
namespace {

namespace wgc = platform::wgc;
using platform::win32::Error;

constexpr std::string_view kLogTarget = "torvex_desktop_lib::adapters::recording::capture";
constexpr std::string_view kSessionType = "Windows.Graphics.Capture.GraphicsCaptureSession";

// True needs both the property and general capture support; a missing property answers false
// without asking about the latter. A failed query stays an error, distinct from false.
std::expected<bool, Error> property_supported(std::string_view property) {
  auto present = wgc::is_property_present(kSessionType, property);
  if (!present) return std::unexpected(present.error());
  if (!*present) return false;
  return wgc_supported();
}

using Probe = std::expected<bool, Error> (*)();

// A set option whose property the platform lacks gives `missing`.
std::expected<void, CaptureSessionError> require(bool set, Probe probe,
                                                 CaptureSessionError::Kind missing) {
  // An unset option passes without a probe, so a platform lacking its property is no obstacle to a
  // session that does not ask for it.
  if (!set) return {};
  auto supported = probe();
  if (!supported) return std::unexpected(CaptureSessionError::windows(supported.error()));
  if (!*supported) return std::unexpected(CaptureSessionError{missing, {}});
  return {};
}

std::expected<void, CaptureSessionError> set_result(std::expected<void, Error> r) {
  if (!r) return std::unexpected(CaptureSessionError::windows(r.error()));
  return {};
}

}  // namespace

std::expected<bool, Error> wgc_supported() {
  // The contract is asked about first; when it is absent the answer is false and the capture query
  // is not made.
  auto contract = wgc::is_api_contract_present("Windows.Foundation.UniversalApiContract", 8);
  if (!contract) return std::unexpected(contract.error());
  if (!*contract) return false;
  return wgc::is_capture_supported();
}

std::expected<bool, Error> wgc_cursor_toggle_supported() {
  return property_supported("IsCursorCaptureEnabled");
}
std::expected<bool, Error> wgc_border_toggle_supported() {
  return property_supported("IsBorderRequired");
}
std::expected<bool, Error> wgc_secondary_windows_supported() {
  return property_supported("IncludeSecondaryWindows");
}
std::expected<bool, Error> wgc_min_update_interval_supported() {
  return property_supported("MinUpdateInterval");
}
std::expected<bool, Error> wgc_dirty_region_supported() {
  return property_supported("DirtyRegionMode");
}

WgcSessionOptions apply_wgc_frame_pacing(std::uint32_t frame_rate) {
  WgcSessionOptions options;
  // Needs a probe that both succeeded and said yes; an error leaves the default border, and
  // likewise no interval below.
  if (auto border = wgc_border_toggle_supported(); border && *border) {
    options.border = BorderChoice::WithoutBorder;
  }
  if (auto interval = wgc_min_update_interval_supported(); interval && *interval) {
    // At 60 fps this is 1 / 240 s, rounded to 4,166,667 ns. A rate of 0 is raised to 1, which
    // avoids dividing by zero and gives 250 ms. The 4.0 makes the product a double, so a large
    // rate cannot overflow it.
    double seconds = 1.0 / (4.0 * std::max<std::uint32_t>(frame_rate, 1));
    options.min_update_interval =
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  } else {
    TORVEX_INFO(kLogTarget, "WGC MinUpdateInterval unavailable; using software frame pacing");
  }
  return options;
}

std::expected<void, CaptureSessionError> check_session_options(const SessionOptionValues& options) {
  using Kind = CaptureSessionError::Kind;
  // General support is tested before the options, so a platform without capture reports
  // Unsupported rather than the first option that is set.
  auto supported = wgc_supported();
  if (!supported) return std::unexpected(CaptureSessionError::windows(supported.error()));
  if (!*supported) return std::unexpected(CaptureSessionError{Kind::Unsupported, {}});
  if (auto r =
          require(options.cursor != 0, wgc_cursor_toggle_supported, Kind::CursorConfigUnsupported);
      !r) {
    return r;
  }
  if (auto r =
          require(options.border != 0, wgc_border_toggle_supported, Kind::BorderConfigUnsupported);
      !r) {
    return r;
  }
  if (auto r = require(options.secondary_windows != 0, wgc_secondary_windows_supported,
                       Kind::SecondaryWindowsUnsupported);
      !r) {
    return r;
  }
  if (auto r = require(options.min_update_interval.has_value(), wgc_min_update_interval_supported,
                       Kind::MinimumUpdateIntervalUnsupported);
      !r) {
    return r;
  }
  return require(options.dirty_region != 0, wgc_dirty_region_supported,
                 Kind::DirtyRegionUnsupported);
}

std::expected<void, CaptureSessionError> apply_session_options(wgc::GraphicsCaptureSession& session,
                                                               const SessionOptionValues& options) {
  using Kind = CaptureSessionError::Kind;
  // Options are set one after another and the first failure returns, leaving those already set on
  // the session in place.
  if (options.cursor != 0) {
    if (auto r = require(true, wgc_cursor_toggle_supported, Kind::CursorConfigUnsupported); !r) {
      return r;
    }
    // 1 gives true and 2 gives false; 0 was ruled out above, since it must leave the platform
    // default alone. Border and secondary windows follow the same scheme.
    if (auto r = set_result(session.set_is_cursor_capture_enabled(options.cursor != 2)); !r) {
      return r;
    }
  }
  if (options.border != 0) {
    if (auto r = require(true, wgc_border_toggle_supported, Kind::BorderConfigUnsupported); !r) {
      return r;
    }
    if (auto r = set_result(session.set_is_border_required(options.border != 2)); !r) return r;
  }
  if (options.secondary_windows != 0) {
    if (auto r = require(true, wgc_secondary_windows_supported, Kind::SecondaryWindowsUnsupported);
        !r) {
      return r;
    }
    if (auto r = set_result(session.set_include_secondary_windows(options.secondary_windows != 2));
        !r) {
      return r;
    }
  }
  if (options.min_update_interval) {
    if (auto r = require(true, wgc_min_update_interval_supported,
                         Kind::MinimumUpdateIntervalUnsupported);
        !r) {
      return r;
    }
    // The setter gets 100-ns ticks, and the division drops the remainder: 4,166,667 ns becomes
    // 41,666 ticks.
    if (auto r =
            set_result(session.set_min_update_interval(options.min_update_interval->count() / 100));
        !r) {
      return r;
    }
  }
  if (options.dirty_region != 0) {
    if (auto r = require(true, wgc_dirty_region_supported, Kind::DirtyRegionUnsupported); !r) {
      return r;
    }
    auto mode = options.dirty_region == 1 ? wgc::DirtyRegionMode::ReportOnly
                                          : wgc::DirtyRegionMode::ReportAndRender;
    if (auto r = set_result(session.set_dirty_region_mode(mode)); !r) return r;
  }
  return {};
}

std::expected<std::uint32_t, CaptureWindowError> window_title_bar_height(
    platform::win32::Hwnd window) {
  auto frame = platform::win32::dwm_extended_frame_bounds(window);
  if (!frame) return std::unexpected(CaptureWindowError::platform(frame.error()));
  auto client = platform::win32::get_client_rect(window);
  if (!client) return std::unexpected(CaptureWindowError::platform(client.error()));
  auto dpi = static_cast<std::int32_t>(platform::win32::get_dpi_for_window(window));
  // Multiplying before dividing keeps the fraction of the scale: at 144 DPI a client height of 640
  // becomes 960, so a frame of 1000 leaves 40. The DPI is made signed above so that the whole
  // expression stays in signed arithmetic.
  std::int32_t height = (frame->bottom - frame->top) - (client->bottom - client->top) * dpi / 96;
  return static_cast<std::uint32_t>(height);
}

}  // namespace torvex::adapters::recording::capture
