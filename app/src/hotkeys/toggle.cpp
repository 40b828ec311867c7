/*
 * Turns a hotkey press into a pause or resume of background recording. on_toggle_hotkey filters
 * the press through the debounce and the toggle_running flag, then hands the work to a detached
 * thread, so the caller does not wait for the recorder. That thread picks the direction from the
 * recorder's current status and ends in either announce_recording_toggled or
 * report_recording_toggle_failure. HotkeyState carries what must outlast one press: the last press
 * time, the running flag, the source to resume on and paused_by_hotkey.
 */
#include "app/src/hotkeys/toggle.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/adapters/recording/session_settings.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/recording/clip_road.h"
#include "app/src/events/frontend_events.h"
#include "app/src/hotkeys/notices.h"
#include "app/src/records/events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"

namespace torvex::hotkeys {
namespace {

constexpr std::string_view kToggleTarget = "torvex_desktop_lib::hotkeys";
constexpr auto kToggleDebounce = std::chrono::milliseconds(500);

// Clears toggle_running however the toggle thread leaves, so a failure
// cannot keep every later press out.
class RunningGuard {
 public:
  explicit RunningGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunningGuard() { flag_ = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Throws instead of returning null. The throw ends in recording_toggle_thread_entry, which logs
// it. The returned shared_ptr keeps the adapter alive for the whole toggle.
std::shared_ptr<adapters::recording::RecordingAdapter> recorder_of(app::AppHandle& app) {
  auto* state = app.states().state<app::AppState>();
  if (state == nullptr || !state->recorder) throw std::logic_error("AppState is not managed");
  return state->recorder;
}

// The source to resume on, or the failure to report.
std::expected<std::string, std::string> resume_source(app::AppHandle& app,
                                                      adapters::recording::RecordingAdapter& rec) {
  // Dereferenced without a check because recording_toggle_thread_entry has already returned if
  // HotkeyState is missing.
  auto& state = *app.states().state<app::HotkeyState>();
  auto remembered = state.resume_source_id.lock();
  if (!remembered) return std::unexpected(std::string("hotkey state lock poisoned"));
  // The stars peel off the lock result, the guard and the optional in turn, so two reach the
  // optional and three the string.
  if (**remembered) return ***remembered;
  // Without a remembered source, the first non-synthetic one in list order wins. A failed listing
  // and a list of synthetic sources both end in the error below.
  if (auto sources = rec.list_sources()) {
    for (const auto& source : *sources) {
      if (source.kind != records::BackendCaptureKind::Synthetic) return source.id;
    }
  }
  return std::unexpected(std::string("no capture source is available to resume recording"));
}

}  // namespace

void on_toggle_hotkey(app::AppHandle& app) {
  auto* state = app.states().state<app::HotkeyState>();
  if (state == nullptr) return;
  const auto now = platform::clock::default_clock()->now_steady();
  // A dropped press does not move last_toggle_press, so the window runs from the last press let
  // through. With presses at 0, 300 and 600 ms, the second is dropped and the third passes, being
  // 600 ms after the first. If the lock fails, the press goes on without a debounce.
  if (auto last = state->last_toggle_press.lock()) {
    if (**last && now - ***last < kToggleDebounce) return;
    **last = now;
  }
  // exchange tests and sets in one step, so two presses on different threads cannot both see false
  // and start a toggle.
  if (state->toggle_running.exchange(true)) {
    TORVEX_DEBUG(kToggleTarget,
                 "ignored toggle hotkey while a recording toggle is already running");
    return;
  }
  // The thread gets its own copy of the handle, since the caller's reference may be gone before
  // the toggle ends.
  auto spawned = base::spawn_named(
      "", [app_copy = app]() mutable { recording_toggle_thread_entry(app_copy); });
  if (spawned) {
    // One toggle at a time; it ends by itself and nobody waits for it.
    spawned->detach();
    return;
  }
  // No thread ran, so no RunningGuard will clear the flag; left set, it would block later presses.
  state->toggle_running = false;
  report_recording_toggle_failure(
      app, "could not start the recording toggle: " + base::spawn_failure_reason(spawned.error()));
}

void recording_toggle_thread_entry(app::AppHandle& app) {
  auto* state = app.states().state<app::HotkeyState>();
  if (state == nullptr) return;
  RunningGuard guard(state->toggle_running);
  // An exception that leaves a thread's function ends the process, so both handlers stop it here
  // and log it.
  try {
    run_recording_toggle(app);
  } catch (const std::exception& e) {
    TORVEX_ERROR(kToggleTarget, "recording toggle failed unexpectedly",
                 log::display("error", e.what()));
  } catch (...) {
    TORVEX_ERROR(kToggleTarget, "recording toggle failed unexpectedly");
  }
}

void run_recording_toggle(app::AppHandle& app) {
  TORVEX_INFO(kToggleTarget, "recording toggle hotkey pressed");
  auto recorder = recorder_of(app);
  auto& state = *app.states().state<app::HotkeyState>();

  auto status = recorder->status();
  if (!status) return report_recording_toggle_failure(app, status.error().display());

  if (status->active) {
    // Taken from the status read before stop(). If that status names no source, the one remembered
    // earlier stays.
    if (status->source_id) {
      if (auto remembered = state.resume_source_id.lock()) **remembered = *status->source_id;
    }
    auto stopped = recorder->stop();
    if (!stopped) return report_recording_toggle_failure(app, stopped.error().display());
    state.paused_by_hotkey = true;
    return announce_recording_toggled(app, *stopped, "Recording paused");
  }

  auto source = resume_source(app, *recorder);
  if (!source) return report_recording_toggle_failure(app, source.error());
  auto config = adapters::recording::recording_settings_from_config(*recorder, *source,
                                                                    settings::load().recording);
  if (!config) return report_recording_toggle_failure(app, config.error());
  auto started = recorder->start(std::move(*config));
  if (!started) return report_recording_toggle_failure(app, started.error().display());
  state.paused_by_hotkey = false;
  announce_recording_toggled(app, *started, "Recording resumed");
}

void announce_recording_toggled(app::AppHandle& app, const records::RecordingStatus& status,
                                std::string_view title) {
  commands::recording::emit_status(app, status);
  show_notification(
      app, title,
      status.active ? "Background recording is active." : "Background recording is paused.");
  TORVEX_INFO(kToggleTarget, "recording toggled from hotkey",
              log::display("active", status.active));
}

void report_recording_toggle_failure(app::AppHandle& app, std::string_view message) {
  std::shared_ptr<adapters::recording::RecordingAdapter> recorder;
  // Looks the state up directly because recorder_of throws when it is missing, and a failure must
  // still be reported then.
  if (auto* state = app.states().state<app::AppState>()) recorder = state->recorder;
  if (recorder) {
    if (auto status = recorder->status()) {
      commands::recording::emit_status(app, *status);
    } else {
      TORVEX_WARN(kToggleTarget, "failed to reconcile recording status after hotkey toggle error",
                  log::display("error", status.error().display()));
    }
  }
  if (auto* events = app.events()) {
    events->emit_when_ready("torvex://recording-toggle-failed",
                            records::FailureMessagePayload{std::string(message)});
  }
  show_notification(app, "Could not toggle recording",
                    "Open Torvex and check the selected capture source.");
  TORVEX_WARN(kToggleTarget, "failed to toggle recording from hotkey",
              log::display("message", message));
}

}  // namespace torvex::hotkeys
