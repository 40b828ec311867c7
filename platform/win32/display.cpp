/*
 * Answers display-mode and display-configuration queries by joining the topology's monitors with
 * per-device records held in one mutex-guarded table. The configuration queries rebuild the list
 * of active paths on each call, so an id from query_display_config is later resolved against a
 * fresh list, not saved state. The sim functions at the end write the table, and a change made
 * between two queries shows in the second.
 */
#include "platform/win32/display.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/win32/display_sim.h"
#include "platform/win32/display_topology.h"

namespace torvex::platform::win32 {
namespace sim = platform::sim::win32;

namespace {

inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// Both failures stay in force until cleared; a query that reports one does not use it up.
struct Displays {
  std::mutex mutex;
  std::map<std::u16string, sim::Display> records;
  std::optional<Hresult> sizes_failure;
  std::optional<Hresult> query_failure;
};

Displays& displays() {
  static Displays d;
  return d;
}

// Returns a copy, so callers read the record without holding the lock. An unknown name yields a
// default Display, whose path is active.
sim::Display record_of(const std::u16string& device_name) {
  auto& d = displays();
  std::lock_guard lock(d.mutex);
  auto it = d.records.find(device_name);
  return it == d.records.end() ? sim::Display{} : it->second;
}

// A whole-number rate, as dmDisplayFrequency holds it.
std::uint32_t whole_hz(const detail::TopologyMonitor& m) {
  // Integer division drops the fraction: 60000/1001 gives 59.
  return m.refresh_denominator == 0 ? 0 : m.refresh_numerator / m.refresh_denominator;
}

struct ActivePath {
  DisplayConfigPath path;
  std::u16string device_name;
  sim::Display record;
};

// The lock is taken once per monitor inside record_of, so the list is not a single snapshot if
// records change meanwhile.
std::vector<ActivePath> active_paths() {
  std::vector<ActivePath> out;
  for (const auto& m : detail::display_topology()) {
    auto record = record_of(m.device_name);
    if (!record.active_path) continue;
    DisplayConfigId source{m.adapter_low, m.adapter_high, m.output_index};
    // Targets are numbered apart from sources, as drivers do.
    DisplayConfigId target{m.adapter_low, m.adapter_high, 0x100 + m.output_index};
    out.push_back({{source, target}, m.device_name, std::move(record)});
  }
  return out;
}

Error invalid_parameter() { return Error{hresult_from_win32(kErrorInvalidParameter)}; }

}  // namespace

std::optional<DevMode> enum_display_settings(std::u16string_view device_name,
                                             std::uint32_t mode_number) {
  if (mode_number != kEnumCurrentSettings) return std::nullopt;
  for (const auto& m : detail::display_topology()) {
    if (m.device_name != device_name) continue;
    auto record = record_of(m.device_name);
    // Checked before the mode, so a failing display reports nothing even when its record has one.
    if (record.settings_fail) return std::nullopt;
    if (record.mode) {
      return DevMode{record.mode->width, record.mode->height, record.mode->refresh_hz};
    }
    // Desktop edges become an extent: left 1920 and right 4480 give a width of 2560.
    return DevMode{static_cast<std::uint32_t>(m.desktop.right - m.desktop.left),
                   static_cast<std::uint32_t>(m.desktop.bottom - m.desktop.top), whole_hz(m)};
  }
  return std::nullopt;
}

std::expected<DisplayConfigBufferSizes, Error> get_display_config_buffer_sizes(std::uint32_t) {
  {
    // This scope must end before active_paths(), which locks the same non-recursive mutex through
    // record_of.
    auto& d = displays();
    std::lock_guard lock(d.mutex);
    if (d.sizes_failure) return std::unexpected(Error{*d.sizes_failure});
  }
  const auto paths = static_cast<std::uint32_t>(active_paths().size());
  // One source mode and one target mode per path.
  return DisplayConfigBufferSizes{paths, paths * 2};
}

std::expected<std::vector<DisplayConfigPath>, Error> query_display_config(
    std::uint32_t, DisplayConfigBufferSizes capacity) {
  {
    auto& d = displays();
    std::lock_guard lock(d.mutex);
    if (d.query_failure) return std::unexpected(Error{*d.query_failure});
  }
  auto active = active_paths();
  // Larger buffers are accepted. If sizes were taken with two paths (2 and 4) and a third has
  // since become active, 3 > 2 fails and the caller has to ask for sizes again.
  if (active.size() > capacity.paths || active.size() * 2 > capacity.modes) {
    return std::unexpected(Error{hresult_from_win32(kErrorInsufficientBuffer)});
  }
  std::vector<DisplayConfigPath> paths;
  for (const auto& a : active) paths.push_back(a.path);
  return paths;
}

std::expected<std::u16string, Error> display_config_source_name(const DisplayConfigId& source) {
  for (const auto& a : active_paths()) {
    // A path switched off since the query is no longer listed, so its id ends as an invalid
    // parameter.
    if (!(a.path.source == source)) continue;
    if (a.record.source_name_failure) return std::unexpected(Error{*a.record.source_name_failure});
    return a.device_name;
  }
  return std::unexpected(invalid_parameter());
}

std::expected<std::u16string, Error> display_config_target_name(const DisplayConfigId& target) {
  for (const auto& a : active_paths()) {
    if (!(a.path.target == target)) continue;
    if (a.record.target_name_failure) return std::unexpected(Error{*a.record.target_name_failure});
    return a.record.friendly_name;
  }
  return std::unexpected(invalid_parameter());
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

void set_display(std::u16string device_name, Display display) {
  auto& d = platform::win32::displays();
  std::lock_guard lock(d.mutex);
  // Replaces the whole record; fields left at their defaults do not keep earlier values.
  d.records[std::move(device_name)] = std::move(display);
}

void fail_display_config(DisplayConfigPoint point, std::optional<Hresult> code) {
  auto& d = platform::win32::displays();
  std::lock_guard lock(d.mutex);
  (point == DisplayConfigPoint::BufferSizes ? d.sizes_failure : d.query_failure) = code;
}

void reset_displays() {
  {
    auto& d = platform::win32::displays();
    std::lock_guard lock(d.mutex);
    d.records.clear();
    d.sizes_failure.reset();
    d.query_failure.reset();
  }
  // Called once the lock is released, since the order is not part of this table.
  set_monitor_order({});
}

}  // namespace torvex::platform::sim::win32
