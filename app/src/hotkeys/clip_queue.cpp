/*
 * Turns presses of the clip hotkey into saved clips. on_clip_hotkey runs on the pressing thread
 * and only debounces, stamps and queues; run_clip_save_worker, on a detached thread, copies the
 * front press, saves it through save_press without holding the lock and pops it afterwards. Both
 * share HotkeyState's clip_queue, whose worker_running flag tells a press, under the lock, whether
 * it has to start a worker. Each change of pending_presses is followed under the same lock by
 * recompute_pending_clip_window_start, so the buffer pin matches the queue.
 */
#include "app/src/hotkeys/clip_queue.h"

#include "app/src/cloud_sync/queue.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/src/adapters/recording/clip_naming.h"
#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/recording/clip_road.h"
#include "app/src/events/frontend_events.h"
#include "app/src/hotkeys/notices.h"
#include "app/src/records/events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/recorder_clock.h"
#include "core/src/base/text.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"
#include "core/src/recording/pending_clip_window.h"

namespace torvex::hotkeys {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::hotkeys";
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr std::int64_t kTicksPerSecond = 10'000'000;

constexpr std::string_view kFailedEvent = "torvex://clip-save-failed";
constexpr std::string_view kFailedTitle = "Could not save clip";
constexpr std::string_view kGenericFailureBody = "Clip save failed. Open Torvex for details.";

std::string time_field(const std::optional<std::int64_t>& ticks) {
  return ticks ? std::to_string(*ticks) : std::string("none");
}

// Chooses the notice by words found in the message, so rewording a recorder error can change what
// the user reads. "not active" is tested first and wins over a message that also names the buffer.
// The result views a constant, not the local lowercase copy, so it stays valid after the return.
std::string_view failure_body(std::string_view message) {
  const std::string lower = base::ascii_lower(message);
  if (lower.find("not active") != std::string::npos) {
    return "Start recording before using the clip hotkey.";
  }
  if (lower.find("buffer") != std::string::npos || lower.find("segment") != std::string::npos) {
    return "The clip buffer is still warming up. Try again in a moment.";
  }
  return kGenericFailureBody;
}

std::string clip_saved_body(const records::SavedClip& saved) {
  std::string body = "Saved the last " + std::to_string(saved.duration_seconds) + " seconds.";
  if (saved.in_fallback_folder) {
    body += " The storage folder couldn't be written to, so the clip is in the app data folder.";
  }
  return body;
}

void emit_failure(app::AppHandle& app, std::string message) {
  if (auto* events = app.events()) {
    events->emit_when_ready(kFailedEvent, records::FailureMessagePayload{std::move(message)});
  }
}

// Runs on the worker without the queue lock, so presses can go on arriving during a slow save. A
// missing recorder throws, and the worker's catch turns that into a log line.
void save_press(app::AppHandle& app, const ClipHotkeyPress& press) {
  auto* state = app.states().state<app::AppState>();
  if (state == nullptr || !state->recorder) throw std::logic_error("AppState is not managed");
  auto recorder = state->recorder;

  auto source = commands::recording::find_capture_source(*recorder);
  std::optional<std::string> label;
  // The label needs both a readable status and a source id; without either the request goes out
  // unlabelled and the save still runs.
  if (auto status = recorder->status(); status && status->source_id) {
    label = adapters::recording::clip_source_label(source, *status->source_id);
  }
  TORVEX_INFO(kTarget, "clip hotkey pressed", log::display("clip_seconds", press.clip_seconds),
              log::display("end_at_100ns", time_field(press.end_at_100ns)));

  adapters::recording::ClipSaveRequest request;
  request.end_at_100ns = press.end_at_100ns;
  request.title = adapters::recording::default_clip_title(source);
  request.source_label = std::move(label);
  request.clip_seconds = press.clip_seconds;

  auto saved = recorder->save_clip(std::move(request));
  // A failed save ends here, before the library, the upload and the saved event. The event and the
  // log carry the full message, the notice only one of the fixed texts.
  if (!saved) {
    std::string message = saved.error().display();
    emit_failure(app, message);
    show_notification(app, kFailedTitle, failure_body(message));
    TORVEX_WARN(kTarget, "failed to save clip from hotkey", log::display("message", message));
    return;
  }

  // From here on the clip exists, so trouble with the library or the upload queue is only logged
  // and the user still hears that the clip was saved.
  if (auto* library = app.states().state<commands::library::LibraryState>();
      library != nullptr && library->library) {
    if (auto stored = library->library->insert_recording(*saved); !stored) {
      TORVEX_WARN(kTarget, "failed to persist hotkey clip into library",
                  log::display("error", stored.error().message()), log::display("id", saved->id));
    }
  }
  auto* sync = app.states().state<cloud_sync::CloudSyncHandle>();
  if (sync != nullptr && commands::recording::automatic_upload_enabled(app)) {
    if (auto queued = commands::recording::enqueue_clip_upload(*sync, saved->id); !queued) {
      TORVEX_WARN(kTarget, "failed to enqueue hotkey clip for cloud sync",
                  log::display("error", queued.error()), log::display("id", saved->id));
    }
  }
  if (auto* events = app.events()) events->emit("torvex://clip-saved", *saved);
  if (dxgi_capture_active()) {
    play_clip_saved_sound();
  } else {
    show_notification(app, "Clip saved", clip_saved_body(*saved));
  }
  TORVEX_INFO(kTarget, "saved clip from hotkey", log::display("id", saved->id),
              log::display("path", saved->local_path.string()),
              log::display("duration_seconds", saved->duration_seconds));
}

}  // namespace

std::optional<std::int64_t> clip_window_start(const ClipHotkeyPress& press) {
  if (!press.end_at_100ns) return std::nullopt;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The product is 64-bit: even 4'294'967'295 seconds give about 4.3e16 ticks, far inside the
  // range, so only the subtraction below can overflow. An end of 100'000'000 with 30 seconds gives
  // 100'000'000 - 300'000'000 = -200'000'000.
  const std::int64_t length = static_cast<std::int64_t>(press.clip_seconds) * kTicksPerSecond;
  std::int64_t start = 0;
  // The length is never negative, so an overflow can only be downwards and the smallest value is
  // the right clamp.
  if (__builtin_sub_overflow(*press.end_at_100ns, length, &start)) return kMin;
  return start;
}

void recompute_pending_clip_window_start(const ClipQueue& queue) {
  std::int64_t earliest = recording::kNoPendingClipWindow;
  // All presses are compared because the oldest need not reach back furthest: one ending at
  // 100'000'000 with 5 seconds starts at 50'000'000, a later one ending at 150'000'000 with 30
  // seconds at -150'000'000.
  for (const auto& press : queue.pending_presses) {
    if (auto start = clip_window_start(press); start && *start < earliest) earliest = *start;
  }
  recording::pending_clip_window_start().store(earliest);
}

void on_clip_hotkey(app::AppHandle& app) {
  // Both clocks are read before the settings and the lock, so a wait there does not shift the
  // clip's end. The recorder clock sets that end, the steady clock serves only the debounce.
  const auto end_at = base::qpc_now_100ns();
  const auto now = platform::clock::default_clock()->now_steady();
  // The length travels with the press, so a later change of the setting leaves queued presses as
  // they were.
  const std::uint32_t clip_seconds = settings::load().recording.clip_length_seconds;
  auto* managed = app.states().state<app::HotkeyState>();
  if (managed == nullptr) return;
  auto& state = *managed;

  bool start_worker = false;
  std::optional<std::size_t> dropped_with;
  {
    auto queue = state.clip_queue.lock();
    if (!queue) return;
    // Exactly 500 ms is enough. An ignored press returns before last_press moves: with presses at
    // 0, 300 and 600 ms the last one counts, being measured from 0.
    if ((*queue)->last_press && now - *(*queue)->last_press < kDebounce) return;
    // Before the queue check: a dropped press restarts the window too.
    (*queue)->last_press = now;
    // The press being saved is still in the queue, so the limit means one saving and nine waiting.
    if ((*queue)->pending_presses.size() >= kMaxPendingClips) {
      dropped_with = (*queue)->pending_presses.size();
    } else {
      (*queue)->pending_presses.push_back({end_at, clip_seconds});
      // Sets the flag and learns its old value in one step under the lock, so of several threads
      // pressing at once only one starts a worker.
      start_worker = !std::exchange((*queue)->worker_running, true);
      TORVEX_INFO(kTarget, "queued clip hotkey press",
                  log::display("n_pending", (*queue)->pending_presses.size()),
                  log::display("clip_seconds", clip_seconds),
                  log::display("end_at_100ns", time_field(end_at)));
      recompute_pending_clip_window_start(**queue);
    }
  }
  if (dropped_with) {
    TORVEX_WARN(kTarget, "dropped clip hotkey press: clip save queue is full",
                log::display("n_pending", *dropped_with));
    // No sound stands in for this notice: while duplication runs, only the warning in the log
    // records the skipped press.
    if (!dxgi_capture_active()) {
      show_notification(app, "Clip skipped",
                        "Too many clips are still saving. Try again in a few seconds.");
    }
    return;
  }
  if (!start_worker) return;

  auto spawned =
      base::spawn_named("", [app_copy = app]() mutable { run_clip_save_worker(app_copy); });
  if (spawned) {
    // The worker ends by itself once the queue is empty; nobody waits for it.
    spawned->detach();
    return;
  }
  // Without a worker the press would stay queued for ever, pinning the
  // buffer and keeping every later press from starting one.
  if (auto queue = state.clip_queue.lock()) {
    if (!(*queue)->pending_presses.empty()) (*queue)->pending_presses.pop_back();
    (*queue)->worker_running = false;
    recompute_pending_clip_window_start(**queue);
  }
  const std::string reason = base::spawn_failure_reason(spawned.error());
  TORVEX_ERROR(kTarget, "failed to start clip save worker", log::display("error", reason));
  emit_failure(app, "could not start the clip save worker: " + reason);
  show_notification(app, kFailedTitle, kGenericFailureBody);
}

void run_clip_save_worker(app::AppHandle& app) {
  auto* state = app.states().state<app::HotkeyState>();
  if (state == nullptr) return;
  while (true) {
    ClipHotkeyPress press;
    {
      auto queue = state->clip_queue.lock();
      if (!queue) return;
      // The emptiness test and the clearing of the flag share one lock. A new press is therefore
      // either seen here or finds the flag cleared and starts a worker; it cannot be left between
      // the two.
      if ((*queue)->pending_presses.empty()) {
        (*queue)->worker_running = false;
        return;
      }
      // Copied, not popped: during its save the press must still count towards the limit and keep
      // its part of the buffer pinned.
      press = (*queue)->pending_presses.front();
    }
    try {
      save_press(app, press);
    } catch (...) {
      // An exception leaving the thread would end the process.
      TORVEX_ERROR(kTarget, "clip save panicked; continuing with the next queued press");
    }
    // A save that threw comes here too, so its press is dropped rather than retried and cannot
    // block those behind it. New presses join at the back, so the front is still the one just
    // handled.
    auto queue = state->clip_queue.lock();
    if (!queue) return;
    (*queue)->pending_presses.pop_front();
    recompute_pending_clip_window_start(**queue);
  }
}

}  // namespace torvex::hotkeys
