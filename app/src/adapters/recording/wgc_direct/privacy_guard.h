#pragma once
// The privacy guard of desktop duplication: duplication records whatever the
// monitor shows, so a pass may show the desktop image only while the game
// has the foreground, covers the whole duplicated monitor, no other
// program's window lies over it there, and the duplication works. After a
// failure, images come back only once the game presented fresh images for
// a settle time. A cover that lasts ends duplication for Graphics Capture.
// Runs on the duplication thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::size_t kMaxWindowsAbove = 4096;

struct GameVisibility {
  bool game_in_front = false;
  bool game_covers_monitor = false;
  bool other_window_over_game = false;

  /// In front, covering, and nothing of another program over it.
  bool clear() const { return game_in_front && game_covers_monitor && !other_window_over_game; }
};

struct WindowAbove {
  /// All zero when invisible or unreadable.
  platform::win32::Rect rect;
  platform::win32::Hwnd handle = 0;
  std::uint32_t pid = 0;
  bool visible = false;
  bool cloaked = false;
};

/// The windows above `window` in z-order, nearest first, at most 4096.
std::vector<WindowAbove> list_windows_above(platform::win32::Hwnd window);

GameVisibility probe_game_visibility(platform::win32::Hwnd game, std::uint32_t game_pid,
                                     const platform::win32::Rect& monitor);

/// "exe=... class=... title=... pid=... rect=(l,t)-(r,b)" of the nearest
/// window of another program over the game on the monitor, or "occluder
/// already gone".
std::string describe_occluder(platform::win32::Hwnd game, std::uint32_t game_pid,
                              const platform::win32::Rect& monitor);

enum class GuardState : std::uint8_t { Black, Resuming, Live };

/// The guard's state across the passes of one duplication loop.
class PrivacyGuard {
 public:
  /// `qpc_frequency`: performance-counter ticks per second.
  explicit PrivacyGuard(std::int64_t qpc_frequency);

  struct Pass {
    /// The probe taken before the acquisition.
    GameVisibility first;
    bool has_duplication = false;
    bool frame_acquired = false;
    std::int64_t last_present_time = 0;
  };
  struct Answer {
    bool live = false;
    /// Set when the loop must end and the session switch to Graphics Capture.
    std::optional<std::string> switch_reason;
  };

  /// Takes the second probe and moves the state; `now` is the performance
  /// counter.
  Answer step(const Pass& pass, platform::win32::Hwnd game, std::uint32_t game_pid,
              const platform::win32::Rect& monitor, std::int64_t now);

  /// A duplication was reopened: the next settle time is 600 ms.
  void note_recreated() { recreated_ = true; }
  GuardState state() const { return state_; }

 private:
  struct Episode {
    std::string reason;
    std::int64_t start = 0;
  };

  std::int64_t frequency_;
  GuardState state_ = GuardState::Black;
  std::uint32_t fresh_images_ = 0;
  std::int64_t resuming_since_ = 0;
  bool recreated_ = false;
  std::optional<Episode> episode_;
};

}  // namespace torvex::adapters::recording::wgc_direct
