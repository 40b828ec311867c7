#pragma once
// Turns a "wgc://" source id back into a capture target: the monitor with
// that 1-based number or the window with that handle, and its Graphics
// Capture item. Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/recording_error.h"
#include "platform/wgc/wgc.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kMonitorSourcePrefix = "wgc://monitor/";
inline constexpr std::string_view kWindowSourcePrefix = "wgc://window/0x";

struct CaptureTarget {
  enum class Kind { Monitor, Window };
  Kind kind = Kind::Monitor;
  std::shared_ptr<platform::wgc::GraphicsCaptureItem> item;
  /// The HMONITOR or HWND.
  std::uintptr_t handle = 0;
};

/// An unsigned 64-bit number in `base` (10 or 16) with an optional leading
/// "+", or the parse text ("cannot parse integer from empty string",
/// "invalid digit found in string", "number too large to fit in target
/// type").
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned base);

/// "\\.\DISPLAY2" -> 2; none for any other name.
std::optional<std::uint64_t> display_number(std::string_view device_name);

/// Invalid config with the parse text for a malformed number; adapter
/// failures with the monitor texts or the system error; source not found
/// for any other id.
std::expected<CaptureTarget, RecordingError> resolve_monitor_target(std::string_view source_id);

}  // namespace torvex::adapters::recording::wgc_direct
