/*
 * Samples the clip and toggle hotkeys in a loop and turns each change from up to down into
 * on_clip_hotkey or on_toggle_hotkey. spawn_hotkey_poll_thread starts the thread, whose loop calls
 * HotkeyPoller::run_once until the shutdown hook raises the stop flag. The poller is local to that
 * loop, so its state needs no lock.
 */
#include "app/src/hotkeys/poll.h"

#include <chrono>
#include <memory>
#include <utility>

#include "app/src/commands/recording/needs_admin.h"
#include "app/src/hotkeys/clip_queue.h"
#include "app/src/hotkeys/toggle.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/thread.h"

namespace torvex::hotkeys {
namespace {

using input_host::ElevatedHotkey;
using input_host::HotkeySlot;

constexpr auto kPollPeriod = std::chrono::milliseconds(25);
// 40 rounds of 25 ms make 1000 ms between two looks at the settings.
constexpr int kReloadTicks = 40;

struct PolledHotkeys {
  std::optional<ElevatedHotkey> clip;
  std::optional<ElevatedHotkey> toggle;
};

PolledHotkeys load_hotkeys() {
  const auto recording = settings::load().recording;
  PolledHotkeys keys{
      input_host::parse_elevated_hotkey(recording.hotkey_clip, HotkeySlot::Clip),
      input_host::parse_elevated_hotkey(recording.hotkey_toggle, HotkeySlot::Toggle)};
  // One key must not both clip and toggle; the clip hotkey keeps it.
  if (keys.clip && keys.toggle && *keys.clip == *keys.toggle) keys.toggle.reset();
  return keys;
}

bool held(const std::optional<ElevatedHotkey>& hotkey) {
  return hotkey && input_host::hotkey_held(*hotkey);
}

// Pauses on the process clock, so a test clock moves the loop too.
class ClockSleeper final : public platform::clock::Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    platform::clock::default_clock()->sleep_for(duration);
  }
};

}  // namespace

HotkeyPoller::HotkeyPoller(app::AppHandle& app, platform::clock::Sleeper& sleeper)
    : app_(app), sleeper_(sleeper) {
  auto keys = load_hotkeys();
  clip_ = keys.clip;
  toggle_ = keys.toggle;
}

void HotkeyPoller::reload(bool force) {
  auto keys = load_hotkeys();
  // Unchanged hotkeys keep their was-down flags. Refreshing them at each reload would take a key
  // that went down since the last round for one already held, and lose its press.
  if (force || keys.clip != clip_ || keys.toggle != toggle_) {
    clip_ = keys.clip;
    toggle_ = keys.toggle;
    // A key already held now must not fire as a new press.
    clip_was_down_ = held(clip_);
    toggle_was_down_ = held(toggle_);
  }
}

void HotkeyPoller::run_once() {
  sleeper_.sleep_for(kPollPeriod);
  // Keys are not sampled during the pause, so the was-down flags go stale; paused_ remembers that
  // they need refreshing.
  if (commands::recording::elevated_session_active().load()) {
    paused_ = true;
    return;
  }
  if (++ticks_ >= kReloadTicks || paused_) {
    // Reads paused_ before it is cleared: the first round after a pause forces the refresh, so a
    // key still held from the elevated session does not fire.
    reload(paused_);
    ticks_ = 0;
    paused_ = false;
  }
  const bool clip_down = held(clip_);
  if (clip_down && !clip_was_down_) on_clip_hotkey(app_);
  clip_was_down_ = clip_down;
  const bool toggle_down = held(toggle_);
  if (toggle_down && !toggle_was_down_) on_toggle_hotkey(app_);
  toggle_was_down_ = toggle_down;
}

void spawn_hotkey_poll_thread(app::AppHandle& app) {
  // Never destroyed: the exit hook may still reach it during static teardown.
  static auto* stop = new std::atomic<bool>(false);
  auto spawned = base::spawn_named(
      "torvex-hotkey-poll", [app_copy = app]() mutable { run_hotkey_poll_loop(app_copy, *stop); });
  if (!spawned) return;
  auto thread = std::make_shared<base::NamedThread>(std::move(*spawned));
  // The hook shares ownership of the thread object, which keeps it alive for the join. The flag
  // goes up first, or the join would never return.
  app.add_shutdown_hook([thread] {
    *stop = true;
    thread->join();
  });
}

void run_hotkey_poll_loop(app::AppHandle& app, const std::atomic<bool>& stop) {
  ClockSleeper sleeper;
  HotkeyPoller poller(app, sleeper);
  while (!stop.load()) poller.run_once();
}

}  // namespace torvex::hotkeys
