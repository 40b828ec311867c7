#pragma once
// Reads what Windows reports about one window and scores it as a game.
// Never fails outwardly: a failing call only removes the fact it would give;
// an empty or undecodable title makes the window unusable. Caller's thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/game_detection/scoring.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::game_detection {

struct GameCandidate {
  std::string id;
  std::string name;
  std::string detail;
  std::vector<std::string> reasons;
  std::string exe_name;
  std::optional<std::string> exe_path;
  std::optional<std::uint32_t> process_id;
  bool recognized = false;
  bool hidden = true;
  std::uint8_t confidence = 0;
};

/// What the probe reads of `window`; none for an unusable title.
std::optional<WindowObservation> observe_game_window(platform::win32::Hwnd window);

/// The scored candidate of `window` against the index built for this pass.
std::optional<GameCandidate> probe_game_window(platform::win32::Hwnd window,
                                               std::span<const InstalledGameEntry> entries);

/// Width and height each at least 90 % (whole numbers) of the monitor's.
bool fullscreen_sized(const platform::win32::Rect& window, const platform::win32::Rect& monitor);

}  // namespace torvex::adapters::recording::game_detection
