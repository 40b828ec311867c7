#pragma once
// The per-window game decision: which game a window shows, how sure we are
// and why. Pure apart from reading the embedded game database and the Steam
// store cache; runs on the caller's thread and keeps no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::game_detection {

/// One installed game as found on disk (or added by the user).
struct InstalledGameEntry {
  std::string name;
  /// The install folder; for a custom game the executable itself.
  std::string install_path;
  std::vector<std::string> categories;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> exe_path;
  /// Exactly "Steam", "Epic" or "Custom".
  std::string launcher;

  bool operator==(const InstalledGameEntry&) const = default;
};

inline constexpr std::string_view kLauncherSteam = "Steam";
inline constexpr std::string_view kLauncherEpic = "Epic";
inline constexpr std::string_view kLauncherCustom = "Custom";

/// What a probe read of one window.
struct WindowObservation {
  std::string title;  // trimmed, never empty
  std::string exe_name;
  std::optional<std::string> exe_path;
  std::optional<std::uint32_t> process_id;
  platform::win32::Hwnd window = 0;
  bool foreground = false;
  bool minimized = false;
  bool fullscreen_sized = false;
};

struct GameScore {
  std::string name;
  std::string detail;
  std::vector<std::string> reasons;
  bool recognized = false;
  bool hidden = true;
  std::uint8_t confidence = 0;

  bool operator==(const GameScore&) const = default;
};

GameScore score_game_candidate(const WindowObservation& observation,
                               std::span<const InstalledGameEntry> entries);

/// The path's components joined with "\", no trailing "\", ASCII lower case.
std::string normalize_match_path(std::string_view path);
/// `path` is `folder` or lies below it (both normalised).
bool path_is_within(std::string_view path, std::string_view folder);

/// Crosshair overlays and similar utilities that look like games.
bool is_crosshair_overlay_tool(std::string_view exe_name, std::string_view title,
                               std::optional<std::string_view> entry_name,
                               std::optional<std::string_view> database_name);

}  // namespace torvex::adapters::recording::game_detection
