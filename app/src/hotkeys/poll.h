#pragma once
// The key-polling road: the thread "torvex-hotkey-poll" samples the two
// hotkeys every 25 ms and presses one on the key-down edge of an exact
// match. It pauses while an elevated collector session reports the keys
// instead, and reads the settings again about once a second.

#include <atomic>
#include <optional>

#include "app/src/app/app_handle.h"
#include "core/src/input_host/elevated_hotkey.h"
#include "platform/clock/clock.h"

namespace torvex::hotkeys {

/// The loop's state, owned by the polling thread.
class HotkeyPoller {
 public:
  /// Loads the hotkeys; a hotkey already held fires on the first round.
  HotkeyPoller(app::AppHandle& app, platform::clock::Sleeper& sleeper);

  /// One round: a 25 ms pause; while an elevated session runs nothing else.
  /// Otherwise reload when due, then test the clip and the toggle hotkey.
  void run_once();

 private:
  void reload(bool force);

  app::AppHandle& app_;
  platform::clock::Sleeper& sleeper_;
  std::optional<input_host::ElevatedHotkey> clip_;
  std::optional<input_host::ElevatedHotkey> toggle_;
  bool clip_was_down_ = false;
  bool toggle_was_down_ = false;
  int ticks_ = 0;
  bool paused_ = false;
};

/// Starts "torvex-hotkey-poll"; a thread that cannot start means no polling.
/// The thread polls until the application's exit event, which stops and
/// joins it, so it never runs into the process's static destruction.
void spawn_hotkey_poll_thread(app::AppHandle& app);

/// The thread's body: rounds until `stop` is raised.
void run_hotkey_poll_loop(app::AppHandle& app, const std::atomic<bool>& stop);

}  // namespace torvex::hotkeys
