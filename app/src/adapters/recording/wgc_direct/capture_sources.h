#pragma once
// The capture-source listing: one entry per monitor and per offered
// top-level window, recognised games first, then monitors in enumeration
// order, then the other windows. It never fails: a failed read only changes
// a text or drops entries. Runs on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/game_detection/scoring.h"
#include "app/src/records/results_recording.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {

/// What the listing read of one monitor; absent or 0 where a read failed.
struct MonitorFacts {
  std::optional<std::string> device_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::optional<std::string> friendly_name;
};

/// What the window filter read of one top-level window.
struct WindowFacts {
  platform::win32::Hwnd handle = 0;
  bool visible = false;
  std::uint32_t process_id = 0;
  bool client_rect_read = false;
  bool child_style = false;
  bool tool_window = false;
};

/// The installed-games index the probe matches windows against, built once
/// per listing.
struct InstalledGamesIndex {
  std::vector<game_detection::InstalledGameEntry> entries;
};

/// Turns one window into a source entry, or rejects it.
class GameWindowProbe {
 public:
  virtual ~GameWindowProbe() = default;
  virtual std::optional<records::BackendCaptureSource> probe(platform::win32::Hwnd window,
                                                             const InstalledGamesIndex& games) = 0;
};

/// Scores every window with a usable title: recognised games as kind
/// "game", the others as "window"; the subtitle is the score's detail.
class GameScoringProbe final : public GameWindowProbe {
 public:
  std::optional<records::BackendCaptureSource> probe(platform::win32::Hwnd window,
                                                     const InstalledGamesIndex& games) override;
};

/// "wgc://window/0x" and the handle in lower-case hexadecimal.
std::string window_source_id(platform::win32::Hwnd window);

/// The entry of monitor `number` (1-based enumeration position).
records::BackendCaptureSource monitor_source(std::size_t number, const MonitorFacts& facts);

/// Visible, not ours, client rectangle readable, neither child nor tool window.
bool offers_window(const WindowFacts& window, std::uint32_t own_process_id);

/// Games, then the monitors as given, then the other probed entries; probed
/// entries by kind rank, confidence (high first) and name (bytes).
std::vector<records::BackendCaptureSource> arrange_sources(
    std::vector<records::BackendCaptureSource> monitors,
    std::vector<records::BackendCaptureSource> probed);

/// The listing from what was read of the monitors and windows; the
/// installed-games index is built here, once.
std::vector<records::BackendCaptureSource> list_capture_sources(
    std::span<const MonitorFacts> monitors, std::span<const WindowFacts> windows,
    std::uint32_t own_process_id, GameWindowProbe& probe);

}  // namespace torvex::adapters::recording::wgc_direct
