/*
 * Turns live Win32 state into the fact records that list_capture_sources works on, then has it
 * build the listing. Monitors and windows are gathered separately, and each call reads them
 * afresh. Failures are absorbed on the way: a missing monitor list or an aborted window walk ends
 * as an empty vector, and only enumerate_window_facts hands its error to the caller. The listing
 * also gets the current process id, by which this program's own windows are left out.
 */
#include "app/src/adapters/recording/wgc_direct/source_gather.h"

#include <optional>
#include <string>

#include "app/src/adapters/recording/capture/item.h"
#include "platform/win32/display.h"
#include "platform/win32/monitors.h"
#include "platform/win32/wide.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;

// Drops the NUL unit at the end of the converted text, because friendly_name compares the result
// with display-config source names and one extra unit would keep equal names from matching.
std::u16string wide(std::string_view utf8) {
  auto units = win32::to_wide_nul(utf8);
  units.pop_back();
  return units;
}

// The target name of the first active path whose source is `device`.
std::optional<std::string> friendly_name(const std::u16string& device) {
  auto sizes = win32::get_display_config_buffer_sizes(win32::kQdcOnlyActivePaths);
  if (!sizes) return std::nullopt;
  auto paths = win32::query_display_config(win32::kQdcOnlyActivePaths, *sizes);
  if (!paths) return std::nullopt;
  for (const auto& path : *paths) {
    // A path whose source name cannot be read is skipped like one that does not match. Once the
    // device is found, a failed target read ends the search and later paths are not tried.
    auto source = win32::display_config_source_name(path.source);
    if (!source || *source != device) continue;
    auto target = win32::display_config_target_name(path.target);
    if (!target) return std::nullopt;
    return win32::from_wide(*target);
  }
  return std::nullopt;
}

MonitorFacts monitor_facts(win32::Hmonitor monitor) {
  MonitorFacts facts;
  auto device = capture::monitor_device_name(monitor);
  // Without a device name there is no key for the mode or the friendly name, so the facts keep
  // their defaults. The monitor still gets its entry, which keeps the positions of the others.
  if (!device) return facts;
  facts.device_name = *device;
  const auto device_wide = wide(*device);
  if (auto mode = win32::enum_display_settings(device_wide, win32::kEnumCurrentSettings)) {
    facts.width = mode->pels_width;
    facts.height = mode->pels_height;
    facts.refresh_hz = mode->display_frequency;
  }
  facts.friendly_name = friendly_name(device_wide);
  return facts;
}

WindowFacts window_facts(win32::Hwnd window) {
  WindowFacts facts;
  facts.handle = window;
  facts.visible = win32::is_window_visible(window);
  facts.process_id = win32::get_window_thread_process_id(window);
  facts.client_rect_read = win32::get_client_rect(window).has_value();
  const auto style =
      static_cast<std::uint32_t>(win32::get_window_long_ptr(window, win32::kGwlStyle));
  const auto ex_style =
      static_cast<std::uint32_t>(win32::get_window_long_ptr(window, win32::kGwlExStyle));
  facts.child_style = (style & win32::kWsChild) != 0;
  facts.tool_window = (ex_style & win32::kWsExToolWindow) != 0;
  return facts;
}

}  // namespace

std::vector<MonitorFacts> gather_monitor_facts() {
  std::vector<MonitorFacts> out;
  auto monitors = capture::enumerate_monitors();
  if (!monitors) return out;
  out.reserve(monitors->size());
  for (auto monitor : *monitors) out.push_back(monitor_facts(monitor));
  return out;
}

std::expected<std::vector<WindowFacts>, win32::Error> enumerate_window_facts() {
  std::vector<WindowFacts> out;
  auto walked = win32::enum_child_windows(win32::get_desktop_window(), [&](win32::Hwnd window) {
    out.push_back(window_facts(window));
    return true;
  });
  // A walk that fails part way gives up the windows already collected, so a caller never takes a
  // partial list for a complete one.
  if (!walked) return std::unexpected(walked.error());
  return out;
}

std::vector<WindowFacts> gather_window_facts() {
  return enumerate_window_facts().value_or(std::vector<WindowFacts>{});
}

std::vector<records::BackendCaptureSource> list_capture_sources_now(GameWindowProbe& probe) {
  const auto monitors = gather_monitor_facts();
  const auto windows = gather_window_facts();
  return list_capture_sources(monitors, windows, win32::get_current_process_id(), probe);
}

std::vector<records::BackendCaptureSource> list_capture_sources_now() {
  GameScoringProbe probe;
  return list_capture_sources_now(probe);
}

}  // namespace torvex::adapters::recording::wgc_direct
