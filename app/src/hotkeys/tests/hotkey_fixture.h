/*
 * Runs hotkey code against simulated services and lets a test hold, fail and count what that code
 * asks of the recorder. SetUp puts the recorder and the hotkey state into the managed states
 * behind the application handle and saves default settings; presses then reach the recorder on
 * worker threads. Those threads can block inside the recorder on one mutex and condition variable
 * until the test lets them go on. Events are collected in a list under a second mutex. Read
 * results after idle(), and release held calls before it, since a blocked worker does not become
 * idle.
 */
#pragma once
// Test fixture of the hotkey tests: a temporary home and machine-state
// folder, a ManualClock as the process clock, the recorder clock scripted,
// a recorder whose saves can be held, and an application handle with the
// hotkey state, the shell's notifications, events and global shortcuts.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/events/frontend_events.h"
#include "app/src/hotkeys/notices.h"
#include "app/src/hotkeys/registration.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"
#include "core/src/recording/pending_clip_window.h"
#include "platform/clock/clock.h"
#include "platform/input/sim.h"
#include "platform/shell/shortcut/shortcut.h"
#include "platform/shell/shortcut/sim.h"
#include "platform/shell/window/sim.h"
#include "platform/shell/window/window.h"
#include "platform/sim/clock.h"
#include "platform/sim/threads.h"
#include "platform/sound/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::hotkeys::testing {

using adapters::recording::ClipSaveRequest;
using adapters::recording::RecordingError;
using adapters::recording::RecordingResult;

/// Waits (real time, at most 10 s) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  // The deadline uses the steady clock, because the manual clock moves only when told to. The
  // condition is tested before the deadline, so one that already holds returns true without a
  // sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// A recorder driven by the test: its sources and status, start and stop
/// calls, and saves that can be held until released one by one.
class ScriptedRecorder final : public adapters::recording::RecordingAdapter {
 public:
  RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() override {
    std::lock_guard lock(mutex_);
    if (list_fails) return std::unexpected(RecordingError::adapter("no source list"));
    return sources;
  }
  RecordingResult<records::RecordingStatus> status() override {
    std::lock_guard lock(mutex_);
    // The throw comes before the error return, so it wins if both flags are set. The lock guard
    // frees the mutex as the exception leaves.
    if (status_throws) throw std::runtime_error("status exploded");
    if (status_fails) return std::unexpected(RecordingError::adapter("status unreadable"));
    return status_now();
  }
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig config) override {
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a refused start still counts in starts, while active and
    // source_id stay as they were.
    starts.push_back(config.source_id);
    if (start_error) return std::unexpected(*start_error);
    active = true;
    source_id = config.source_id;
    return status_now();
  }
  RecordingResult<records::RecordingStatus> stop() override {
    std::unique_lock lock(mutex_);
    ++stops;
    // Wakes wait_stops() before blocking, so a test can tell that the stop is in progress. The
    // recorder stays active until the hold ends.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_stop; });
    active = false;
    return status_now();
  }
  RecordingResult<records::SavedClip> save_clip(ClipSaveRequest request) override {
    std::unique_lock lock(mutex_);
    const std::size_t index = requests.size();
    requests.push_back(request);
    changed_.notify_all();
    // Each save waits for its own turn: the third one has index 2 and goes on once released_ is 3,
    // or as soon as hold is cleared. Waiting frees the mutex, so further saves can begin
    // meanwhile.
    changed_.wait(lock, [&] { return !hold || released_ > index; });
    // Read after the wait, so a test can choose the outcome while the save is held. The request
    // stays recorded either way.
    if (save_error) return std::unexpected(*save_error);
    records::SavedClip clip;
    clip.id = "clip-" + std::to_string(index + 1);
    clip.title = request.title.value_or("");
    clip.local_path = "/clips/" + clip.id + ".mp4";
    clip.duration_seconds = request.clip_seconds;
    clip.source_id = source_id.value_or("");
    clip.in_fallback_folder = save_in_fallback;
    return clip;
  }

  /// Holds saves until released.
  void hold_saves() {
    std::lock_guard lock(mutex_);
    hold = true;
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    // Wakes all waiters, because they wait on different conditions and a single wake-up could go
    // to one that must keep waiting.
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    // released_ keeps its value, so after a later hold_saves() a save whose index is below it
    // still passes.
    hold = false;
    changed_.notify_all();
  }
  void release_stop() {
    std::lock_guard lock(mutex_);
    hold_stop = false;
    changed_.notify_all();
  }
  /// Waits until `n` saves have begun.
  bool wait_saves_begun(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= n; });
  }
  bool wait_stops(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stops >= n; });
  }
  template <class F>
  auto with(F&& f) {
    // The mutex is not recursive, so f must use the fields directly and not call a method that
    // locks. No waiter is woken here, so ending a hold needs the release methods.
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  // Scripted state; change through with() while threads run.
  std::vector<records::BackendCaptureSource> sources;
  bool active = false;
  std::optional<std::string> source_id;
  bool list_fails = false;
  bool status_fails = false;
  bool status_throws = false;
  bool hold = false;
  bool hold_stop = false;
  std::optional<RecordingError> save_error;
  bool save_in_fallback = false;  // the clip went to the default folder
  std::optional<RecordingError> start_error;
  std::vector<ClipSaveRequest> requests;
  std::vector<std::string> starts;
  int stops = 0;

 private:
  // The caller must hold mutex_. The source_id field outlives a stop, but the status shows it only
  // while active.
  records::RecordingStatus status_now() const {
    records::RecordingStatus s;
    s.active = active;
    if (active) s.source_id = source_id;
    return s;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t released_ = 0;
};

struct SentEvent {
  std::string name;
  std::string payload;
};

class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("torvex-hotkeys", /*windows_folders=*/false);
    std::filesystem::create_directories(home_->root() / "sim");
    std::filesystem::permissions(home_->root() / "sim", std::filesystem::perms::owner_all);
    ::setenv("TORVEX_SIM_SYSTEM_DIR", (home_->root() / "sim").c_str(), 1);
    log::set_stderr_output(false);
    platform::clock::set_default_clock(clock_);
    platform::sim::clock::set_performance_frequency(10'000'000);
    // At 10,000,000 ticks a second this counter stands at 100 s, a fixed start for each test.
    platform::sim::clock::set_performance_counter(1'000'000'000);
    // The probe captures this, so TearDown has to clear it before the fixture is destroyed.
    set_dxgi_capture_probe([this] { return dxgi_.load(); });
    recording::pending_clip_window_start() = recording::kNoPendingClipWindow;

    app_state_->recorder = recorder_;
    states_.manage(app_state_);
    states_.manage(hotkeys_);
    events_.mark_frontend_ready();
    app_.set_events(&events_);
    app_.set_window_host(&host_);
    app_.set_shortcuts(&shortcuts_);
    shortcuts_.set_handler([this](const auto& shortcut, const auto& event) {
      on_global_shortcut(app_, shortcut, event);
    });
    // Set without the lock, as no worker runs yet. Tests start with a recording in progress, so a
    // first toggle stops it.
    recorder_->active = true;
    recorder_->source_id = "wgc://window/0x10";
    save_settings([](records::RecordingConfig&) {});
  }

  void TearDown() override {
    // Nothing may outlive the handle: the workers end once idle.
    recorder_->release_all();
    // Both releases must come before idle(): a worker held in the recorder would keep it waiting
    // for the full 10 s.
    recorder_->release_stop();
    EXPECT_TRUE(idle());
    set_dxgi_capture_probe({});
    platform::clock::set_default_clock(nullptr);
    platform::sim::clock::reset();
    platform::sim::threads::reset();
    platform::sim::window::reset();
    platform::sim::shortcut::reset();
    platform::sim::sound::reset();
    platform::sim::input::reset();
    recording::pending_clip_window_start() = recording::kNoPendingClipWindow;
    ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
    log::set_stderr_output(true);
    home_.reset();
  }

  void save_settings(const std::function<void(records::RecordingConfig&)>& change) {
    // Starts from the defaults on each call, so changes do not add up: a field set by an earlier
    // call falls back unless it is set again.
    auto config = settings::defaults();
    change(config.recording);
    ASSERT_TRUE(settings::save(config));
  }

  /// No clip worker and no toggle thread runs.
  bool idle() {
    return eventually([this] {
      // The lock is taken anew for each try and dropped between tries, so the worker can get at
      // the queue and finish.
      auto queue = hotkeys_->clip_queue.lock();
      const bool queue_idle =
          !queue || ((*queue)->pending_presses.empty() && !(*queue)->worker_running);
      return queue_idle && !hotkeys_->toggle_running.load();
    });
  }

  std::size_t saves() {
    // Waiting first makes the count final. It includes failed saves, and a save still held makes
    // this expectation fail.
    EXPECT_TRUE(idle());
    return recorder_->with([](ScriptedRecorder& r) { return r.requests.size(); });
  }

  std::vector<platform::shell::window::Notification> notices() const {
    return host_.notifications();
  }
  std::vector<SentEvent> sent() {
    // Returns a copy under the lock, since events can arrive from the toggle thread.
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  std::vector<SentEvent> sent_named(std::string_view name) {
    std::vector<SentEvent> out;
    for (auto& e : sent()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void advance(std::chrono::milliseconds ms) { clock_->advance(ms); }

  std::optional<test_support::ScopedTempHome> home_;
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  std::atomic<bool> dxgi_{false};
  std::shared_ptr<ScriptedRecorder> recorder_ = std::make_shared<ScriptedRecorder>();
  std::shared_ptr<app::AppState> app_state_ = std::make_shared<app::AppState>();
  std::shared_ptr<app::HotkeyState> hotkeys_ = std::make_shared<app::HotkeyState>();
  // Declaration order matters from here: app_ is built on states_, and the callback in events_
  // uses sent_mutex_ and sent_, so those come first and are destroyed last.
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
  std::mutex sent_mutex_;
  std::vector<SentEvent> sent_;
  events::FrontendEvents events_{
      events::Shell{[this](std::string_view name, const std::string& payload) {
                      std::lock_guard lock(sent_mutex_);
                      sent_.push_back({std::string(name), payload});
                    },
                    [] { return true; }}};
  platform::shell::window::Host host_{platform::shell::window::Backend::Headless, nullptr};
  // Work given to the service runs at once on the calling thread, so there is no event loop to
  // pump.
  platform::shell::shortcut::Service shortcuts_{nullptr,
                                                [](std::function<void()> work) { work(); }};
};

}  // namespace torvex::hotkeys::testing
