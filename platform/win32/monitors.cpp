/*
 * Answers monitor queries from the simulated adapters, reading the topology afresh so that an
 * adapter change shows up in the next query. Scripted failures, device names and the enumeration
 * order sit in one mutex-guarded record, which the sim setters write. A query takes what it needs
 * from that record in a short locked scope and only then walks the topology, because
 * placed_monitors locks the same mutex and std::mutex is not recursive.
 */
#include "platform/win32/monitors.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dxgi/sim.h"
#include "platform/win32/display_sim.h"
#include "platform/win32/display_topology.h"
#include "platform/win32/window_sim.h"

namespace torvex::platform::win32 {
namespace {

// An empty optional means that call is not scripted to fail. Handles in device_names or order that
// match no monitor may stay here; lookups pass over them.
struct Queries {
  std::mutex mutex;
  std::optional<Hresult> enum_failure;
  std::optional<Hresult> info_failure;
  std::map<Hmonitor, std::u16string> device_names;
  std::vector<Hmonitor> order;
};

// Built on first use, so a setter called during another file's static initialization still finds a
// constructed record.
Queries& queries() {
  static Queries q;
  return q;
}

// Keeps the adapter's LUID and the monitor's position within that adapter, which would be lost
// once the monitors are flattened and reordered.
struct Placed {
  sim::dxgi::Monitor monitor;
  dxgi::Luid adapter;
  std::uint32_t output_index = 0;
};

// The monitors in adapter order, then the scripted enumeration order.
std::vector<Placed> placed_monitors() {
  std::vector<Placed> all;
  for (const auto& adapter : sim::dxgi::adapters()) {
    for (std::size_t i = 0; i < adapter.monitors.size(); ++i) {
      all.push_back({adapter.monitors[i], adapter.luid, static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<Hmonitor> order;
  {
    auto& q = queries();
    std::lock_guard lock(q.mutex);
    order = q.order;
  }
  std::vector<Placed> ordered;
  for (Hmonitor handle : order) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const Placed& p) { return p.monitor.handle == handle; });
    // Skips unknown handles. With monitors 0x501 and 0x502, the order {0x999, 0x502} yields 0x502
    // and then, from the leftovers below, 0x501.
    if (it == all.end()) continue;
    ordered.push_back(std::move(*it));
    // The entry was just moved from; left in place, it would be appended a second time with the
    // leftovers.
    all.erase(it);
  }
  ordered.insert(ordered.end(), std::make_move_iterator(all.begin()),
                 std::make_move_iterator(all.end()));
  return ordered;
}

std::vector<sim::dxgi::Monitor> topology() {
  std::vector<sim::dxgi::Monitor> all;
  for (auto& placed : placed_monitors()) all.push_back(std::move(placed.monitor));
  return all;
}

Rect to_rect(const dxgi::Rect& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// Area shared by two rectangles, widened to 64 bits before subtracting. A window spanning
// 1800..2000 by 0..100 on a monitor of 1920x1080 at the origin gives 120 * 100 = 12000. Both sides
// must be positive, or two negative ones would multiply to a false area.
std::int64_t overlap(const Rect& a, const Rect& b) {
  std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

}  // namespace

namespace detail {

std::vector<TopologyMonitor> display_topology() {
  // Copied so that the lock is free again before placed_monitors takes it.
  std::map<Hmonitor, std::u16string> overrides;
  {
    auto& q = queries();
    std::lock_guard lock(q.mutex);
    overrides = q.device_names;
  }
  std::vector<TopologyMonitor> out;
  for (const auto& placed : placed_monitors()) {
    const auto& m = placed.monitor;
    TopologyMonitor t;
    t.handle = m.handle;
    auto name = overrides.find(m.handle);
    t.device_name = name != overrides.end() ? name->second : m.device_name;
    t.desktop = to_rect(m.desktop);
    t.refresh_numerator = m.refresh_rate.numerator;
    t.refresh_denominator = m.refresh_rate.denominator;
    t.adapter_low = placed.adapter.low_part;
    t.adapter_high = placed.adapter.high_part;
    t.output_index = placed.output_index;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace detail

std::expected<std::vector<Hmonitor>, Error> enum_display_monitors() {
  {
    auto& q = queries();
    std::lock_guard lock(q.mutex);
    if (q.enum_failure) return std::unexpected(Error{*q.enum_failure});
  }
  std::vector<Hmonitor> handles;
  for (const auto& m : topology()) handles.push_back(m.handle);
  return handles;
}

std::expected<MonitorInfo, Error> get_monitor_info(Hmonitor monitor) {
  std::optional<std::u16string> name_override;
  {
    auto& q = queries();
    std::lock_guard lock(q.mutex);
    // Checked before the handle is looked up, so a scripted failure also answers for a handle no
    // monitor has.
    if (q.info_failure) return std::unexpected(Error{*q.info_failure});
    if (auto it = q.device_names.find(monitor); it != q.device_names.end()) {
      name_override = it->second;
    }
  }
  auto all = topology();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].handle != monitor) continue;
    MonitorInfo info;
    info.monitor = to_rect(all[i].desktop);
    info.work = info.monitor;
    // MONITORINFOF_PRIMARY: the primary monitor holds the desktop origin.
    info.flags = (info.monitor.left == 0 && info.monitor.top == 0) ? 1u : 0u;
    // An override replaces only the name; for a handle outside the topology it is never reached
    // and the call ends in kEInvalidArg.
    info.device = name_override.value_or(all[i].device_name);
    return info;
  }
  return std::unexpected(Error{kEInvalidArg});
}

Hmonitor monitor_from_window(Hwnd window, MonitorDefault flags) {
  auto all = topology();
  auto rect = get_window_rect(window);
  Hmonitor best = 0;
  std::int64_t best_area = 0;
  if (rect) {
    for (const auto& m : all) {
      auto area = overlap(*rect, to_rect(m.desktop));
      // Strictly greater, starting from 0: a window merely touching a monitor does not select it,
      // and equal areas keep the monitor that comes first in enumeration order.
      if (area > best_area) {
        best_area = area;
        best = m.handle;
      }
    }
  }
  if (best == 0 && flags != MonitorDefault::ToNull && !all.empty()) best = all.front().handle;
  return best;
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

void fail_enum_display_monitors(std::optional<Hresult> code) {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.enum_failure = code;
}

void fail_get_monitor_info(std::optional<Hresult> code) {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.info_failure = code;
}

// Replaces any earlier override for the handle; both get_monitor_info and detail::display_topology
// report the new name from their next call on.
void set_monitor_device_name(std::uintptr_t monitor, std::u16string units) {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.device_names[monitor] = std::move(units);
}

void set_monitor_order(std::vector<std::uintptr_t> order) {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.order = std::move(order);
}

void reset_monitor_queries() {
  {
    // This scope ends before reset_displays runs, so no lock taken there nests inside this one.
    auto& q = platform::win32::queries();
    std::lock_guard lock(q.mutex);
    q.order.clear();
    q.enum_failure.reset();
    q.info_failure.reset();
    q.device_names.clear();
  }
  reset_displays();
}

}  // namespace torvex::platform::sim::win32
