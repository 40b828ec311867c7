/*
 * Turns the text of a source id into a Graphics Capture item and its native handle. The prefix
 * picks the branch: a monitor id is looked up in a fresh enumeration, while a window id carries
 * the handle itself in hex. Both branches read their number with parse_unsigned, so malformed text
 * ends as an invalid-config error before any platform call. No state is kept between calls.
 */
#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "app/src/adapters/recording/capture/item.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace item = adapters::recording::capture;
using item::CaptureMonitorError;

constexpr std::string_view kLogTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";

// Returns 99 for a non-digit, which lies above both bases in use, so the caller's one "digit >=
// base" test rejects stray characters and, in base 10, the letters a to f as well.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

RecordingError monitor_error(CaptureMonitorError::Kind kind, std::string detail = {}) {
  return RecordingError::adapter(CaptureMonitorError{kind, std::move(detail)}.display());
}

std::expected<CaptureTarget, RecordingError> resolve_monitor(std::string_view source_id,
                                                             std::string_view number_text) {
  auto number = parse_unsigned(number_text, 10);
  if (!number) return std::unexpected(RecordingError::invalid_config(number.error()));
  // Zero has to be refused before the lookup, because the unsigned "*number - 1" below would wrap.
  // Number 1 picks element 0.
  if (*number == 0) return std::unexpected(monitor_error(CaptureMonitorError::Kind::IndexIsZero));
  auto monitors = item::enumerate_monitors();
  if (!monitors) {
    return std::unexpected(
        monitor_error(CaptureMonitorError::Kind::Platform, monitors.error().text()));
  }
  if (*number > monitors->size()) {
    return std::unexpected(monitor_error(CaptureMonitorError::Kind::NotFound));
  }
  auto handle = (*monitors)[*number - 1];
  // The device name and the display number taken from it go only to the log; a monitor without
  // them still resolves.
  auto device_name = item::monitor_device_name(handle);
  std::optional<std::uint64_t> display;
  if (device_name) display = display_number(*device_name);

  auto made = item::capture_item_for_monitor(handle);
  if (!made) return std::unexpected(RecordingError::adapter(made.error().text()));
  auto size = (*made)->size();
  if (!size) return std::unexpected(RecordingError::adapter(size.error().text()));
  TORVEX_INFO(kLogTarget, "resolved monitor capture target", log::display("source_id", source_id),
              log::display("capture_index", *number),
              log::display("display_index", display ? std::to_string(*display) : "None"),
              log::display("device_name", device_name.value_or("")),
              log::display("width", std::max(size->width, 1)),
              log::display("height", std::max(size->height, 1)));
  return CaptureTarget{CaptureTarget::Kind::Monitor, std::move(*made), handle};
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned base) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  // Scanning goes on after an overflow, so "invalid digit" wins over "too large" when both apply.
  // The wrapped value is never returned.
  for (char c : text) {
    auto digit = static_cast<unsigned>(digit_value(c));
    if (digit >= base) return std::unexpected(std::string("invalid digit found in string"));
    // Checks before multiplying. In base 10 with value 1844674407370955161, digit 5 still fits
    // (the limit is the same number), while digit 6 lowers the limit to 1844674407370955160 and
    // sets the flag.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    value = value * base + digit;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

std::optional<std::uint64_t> display_number(std::string_view device_name) {
  constexpr std::string_view kPrefix = "\\\\.\\DISPLAY";
  if (!device_name.starts_with(kPrefix)) return std::nullopt;
  // The whole remainder must be a number: a bare prefix or a name with further text after the
  // digits gives none.
  const auto number = parse_unsigned(device_name.substr(kPrefix.size()), 10);
  return number ? std::optional(*number) : std::nullopt;
}

std::expected<CaptureTarget, RecordingError> resolve_monitor_target(std::string_view source_id) {
  if (source_id.starts_with(kMonitorSourcePrefix)) {
    return resolve_monitor(source_id, source_id.substr(kMonitorSourcePrefix.size()));
  }
  if (source_id.starts_with(kWindowSourcePrefix)) {
    auto handle = parse_unsigned(source_id.substr(kWindowSourcePrefix.size()), 16);
    if (!handle) return std::unexpected(RecordingError::invalid_config(handle.error()));
    auto made = item::capture_item_for_window(static_cast<std::uintptr_t>(*handle));
    if (!made) return std::unexpected(RecordingError::adapter(made.error().text()));
    return CaptureTarget{CaptureTarget::Kind::Window, std::move(*made),
                         static_cast<std::uintptr_t>(*handle)};
  }
  return std::unexpected(RecordingError::source_not_found(std::string(source_id)));
}

}  // namespace torvex::adapters::recording::wgc_direct
