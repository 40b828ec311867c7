#include "platform/win32/monitors.h"

#include <map>
#include <mutex>
#include <optional>

#include "platform/dxgi/sim.h"
#include "platform/win32/window_sim.h"

namespace torvex::platform::win32 {
namespace {

struct Queries {
  std::mutex mutex;
  std::optional<Hresult> enum_failure;
  std::optional<Hresult> info_failure;
  std::map<Hmonitor, std::u16string> device_names;
};

Queries& queries() {
  static Queries q;
  return q;
}

std::vector<sim::dxgi::Monitor> topology() {
  std::vector<sim::dxgi::Monitor> all;
  for (const auto& adapter : sim::dxgi::adapters()) {
    all.insert(all.end(), adapter.monitors.begin(), adapter.monitors.end());
  }
  return all;
}

Rect to_rect(const dxgi::Rect& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

std::int64_t overlap(const Rect& a, const Rect& b) {
  std::int64_t w = std::int64_t{std::min(a.right, b.right)} - std::max(a.left, b.left);
  std::int64_t h = std::int64_t{std::min(a.bottom, b.bottom)} - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

}  // namespace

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
    info.flags = i == 0 ? 1u : 0u;  // MONITORINFOF_PRIMARY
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

void set_monitor_device_name(std::uintptr_t monitor, std::u16string units) {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.device_names[monitor] = std::move(units);
}

void reset_monitor_queries() {
  auto& q = platform::win32::queries();
  std::lock_guard lock(q.mutex);
  q.enum_failure.reset();
  q.info_failure.reset();
  q.device_names.clear();
}

}  // namespace torvex::platform::sim::win32
