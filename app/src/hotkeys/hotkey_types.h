#pragma once
// The records behind the hotkey state's locks: the clip queue and a
// registered global shortcut.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/clock/clock.h"

namespace torvex::hotkeys {

/// One queued clip request.
struct ClipHotkeyPress {
  /// Recorder-clock time of the press (100-ns ticks); none when the clock
  /// could not be read: the clip then ends at the newest buffered moment.
  std::optional<std::int64_t> end_at_100ns;
  std::uint32_t clip_seconds = 0;
};

struct ClipQueue {
  /// Oldest first, the press being saved included; at most 10.
  std::deque<ClipHotkeyPress> pending_presses;
  /// The last press that passed the debounce (monotonic clock).
  std::optional<platform::clock::SteadyTime> last_press;
  /// A worker exists (or is being started) and drains pending_presses.
  bool worker_running = false;
};

struct RegisteredShortcut {
  std::string accelerator;  // as registered: the trimmed text or the default
  std::uint32_t shortcut_id = 0;
};

}  // namespace torvex::hotkeys
