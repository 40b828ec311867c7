/*
 * Builds the list of things a user can record from facts already read about monitors and windows.
 * Each monitor becomes an entry with readable texts, while windows first pass a plain filter and
 * then a probe, which scores them against an index of installed games built once per listing. The
 * two groups stay apart until the end, when the probed entries are sorted and split around the
 * monitors. A window the filter or the probe turns down is left out without an error.
 */
#include "app/src/adapters/recording/wgc_direct/capture_sources.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/src/adapters/recording/game_detection/installed_games.h"
#include "app/src/adapters/recording/game_detection/probe.h"
#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kCaptureSourcesTarget = "torvex_desktop_lib::adapters::recording";

// Sort key for probed entries, lower first. The ranks only need to put games ahead of the rest, as
// arrange_sources places the monitors itself.
int kind_rank(records::BackendCaptureKind kind) {
  switch (kind) {
    case records::BackendCaptureKind::Game:
      return 0;
    case records::BackendCaptureKind::Monitor:
    case records::BackendCaptureKind::Synthetic:
      return 1;
    case records::BackendCaptureKind::Window:
      return 2;
  }
  return 2;
}

}  // namespace

std::string window_source_id(platform::win32::Hwnd window) {
  return fmt::format("{}{:x}", kWindowSourcePrefix, window);
}

records::BackendCaptureSource monitor_source(std::size_t number, const MonitorFacts& facts) {
  records::BackendCaptureSource source;
  // The id follows the enumeration position, not the Windows display number used in the name, so
  // the first monitor can have an id ending in 1 and be called "Windows Display 2".
  source.id = fmt::format("{}{}", kMonitorSourcePrefix, number);
  source.kind = records::BackendCaptureKind::Monitor;

  std::optional<std::uint64_t> display;
  if (facts.device_name) {
    display = display_number(*facts.device_name);
  }
  const std::string display_text = display ? fmt::format("{}", *display) : "None";
  source.name =
      display ? fmt::format("Windows Display {}", *display) : fmt::format("Monitor {}", number);
  const std::string_view friendly =
      facts.friendly_name ? base::trim_whitespace(*facts.friendly_name) : std::string_view{};
  // A name made of whitespace alone is trimmed to nothing and treated like a missing one, so no
  // dangling " - " is added.
  if (!friendly.empty()) {
    source.name += fmt::format(" - {}", friendly);
  }

  // Zero marks a failed read: 2560, 1440 and 144 give "2560x1440 @ 144 Hz", a refresh rate of 0
  // gives "2560x1440", and a width or height of 0 gives "Active monitor".
  if (facts.width != 0 && facts.height != 0 && facts.refresh_hz != 0) {
    source.subtitle = fmt::format("{}x{} @ {} Hz", facts.width, facts.height, facts.refresh_hz);
  } else if (facts.width != 0 && facts.height != 0) {
    source.subtitle = fmt::format("{}x{}", facts.width, facts.height);
  } else {
    source.subtitle = "Active monitor";
  }
  const std::string_view device =
      facts.device_name ? base::trim_whitespace(*facts.device_name) : std::string_view{};
  if (!device.empty()) {
    source.subtitle += fmt::format(" - {}", device);
  }

  TORVEX_TRACE(kCaptureSourcesTarget, "enumerated monitor capture source",
               log::display("source_id", source.id), log::display("capture_index", number),
               log::display("display_index", display_text),
               log::display("device_name", facts.device_name.value_or("")),
               log::display("friendly_name", facts.friendly_name.value_or("")),
               log::display("width", facts.width), log::display("height", facts.height),
               log::display("refresh", facts.refresh_hz));
  return source;
}

bool offers_window(const WindowFacts& window, std::uint32_t own_process_id) {
  // Visibility and the client rectangle default to false in WindowFacts, so a record left unfilled
  // is refused.
  return window.visible && window.process_id != own_process_id && window.client_rect_read &&
         !window.child_style && !window.tool_window;
}

std::vector<records::BackendCaptureSource> arrange_sources(
    std::vector<records::BackendCaptureSource> monitors,
    std::vector<records::BackendCaptureSource> probed) {
  // Entries equal in kind, confidence and name keep the order in which the windows were passed in,
  // which keeps repeated listings steady.
  std::stable_sort(probed.begin(), probed.end(), [](const auto& a, const auto& b) {
    if (kind_rank(a.kind) != kind_rank(b.kind)) {
      return kind_rank(a.kind) < kind_rank(b.kind);
    }
    if (a.confidence != b.confidence) {
      return a.confidence > b.confidence;
    }
    return a.name < b.name;
  });
  std::vector<records::BackendCaptureSource> out;
  out.reserve(monitors.size() + probed.size());
  // Two passes put the monitors in the middle: a window of confidence 90, a game of 40 and
  // monitors A and B come out as game, A, B, window.
  for (auto& entry : probed) {
    if (entry.kind == records::BackendCaptureKind::Game) {
      out.push_back(std::move(entry));
    }
  }
  for (auto& entry : monitors) {
    out.push_back(std::move(entry));
  }
  for (auto& entry : probed) {
    // Reads the kind of entries the first pass already moved from, so it relies on a move leaving
    // the kind unchanged.
    if (entry.kind != records::BackendCaptureKind::Game) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<records::BackendCaptureSource> list_capture_sources(
    std::span<const MonitorFacts> monitors, std::span<const WindowFacts> windows,
    std::uint32_t own_process_id, GameWindowProbe& probe) {
  const InstalledGamesIndex games{game_detection::build_installed_games_index()};
  std::vector<records::BackendCaptureSource> monitor_entries;
  monitor_entries.reserve(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    monitor_entries.push_back(monitor_source(i + 1, monitors[i]));
  }
  std::vector<records::BackendCaptureSource> probed;
  for (const auto& window : windows) {
    if (!offers_window(window, own_process_id)) {
      continue;
    }
    // Rejected windows come back empty and are dropped; an accepted entry is moved, not copied,
    // into the list.
    if (auto entry = probe.probe(window.handle, games)) {
      probed.push_back(std::move(*entry));
    }
  }
  return arrange_sources(std::move(monitor_entries), std::move(probed));
}

std::optional<records::BackendCaptureSource> GameScoringProbe::probe(
    platform::win32::Hwnd window, const InstalledGamesIndex& games) {
  auto candidate = game_detection::probe_game_window(window, games.entries);
  if (!candidate) {
    return std::nullopt;
  }
  records::BackendCaptureSource source;
  source.id = std::move(candidate->id);
  // Recognition alone decides the kind, and through it whether the entry lands before or after the
  // monitors; confidence only orders entries of equal rank.
  source.kind = candidate->recognized ? records::BackendCaptureKind::Game
                                      : records::BackendCaptureKind::Window;
  source.name = std::move(candidate->name);
  source.subtitle = std::move(candidate->detail);
  source.recognized = candidate->recognized;
  source.process_id = candidate->process_id;
  source.process_name = std::move(candidate->exe_name);
  source.executable_path = std::move(candidate->exe_path);
  source.confidence = candidate->confidence;
  source.reasons = std::move(candidate->reasons);
  return source;
}

}  // namespace torvex::adapters::recording::wgc_direct
