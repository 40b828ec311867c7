/*
 * Starts a recording when a recognised game appears and stops it once the game has been gone for
 * several polls or the setting is turned off. A background loop calls tick, which reads the
 * recorder's status and either watches over an active recording or passes to tick_inactive to look
 * for a game. state_ carries what must last between ticks: the source this loop started, the count
 * of missing polls, the one retry for a stale source and the source that is suppressed. Only a
 * recording whose source matches auto_started_source is stopped while active; those started by
 * others are left alone.
 */
#include "app/src/auto_game_recorder/auto_game_recorder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "app/src/adapters/recording/session_settings.h"
#include "app/src/app/loop_thread.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/recording/needs_admin.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/text.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/clock/interruptible.h"
#include "platform/elevation/elevation.h"
#include "platform/shell/window/window.h"

namespace torvex::auto_game_recorder {
namespace {

constexpr std::string_view kTarget = "auto_game_recorder";
constexpr std::uint8_t kMinimumConfidence = 60;
constexpr auto kFirstTickDelay = std::chrono::milliseconds(750);
constexpr auto kTickPause = std::chrono::seconds(2);
// Kept in lower case, because is_stale_source_error lowers the error text before it searches for
// them.
constexpr std::array<std::string_view, 4> kStaleMarkers = {
    "0x80070057", "0x80070006", "handle is invalid", "could not capture the given window"};

using adapters::recording::RecordingError;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string_view kind_text(records::BackendCaptureKind kind) {
  switch (kind) {
    case records::BackendCaptureKind::Game:
      return "game";
    case records::BackendCaptureKind::Window:
      return "window";
    case records::BackendCaptureKind::Monitor:
      return "monitor";
    case records::BackendCaptureKind::Synthetic:
      return "synthetic";
  }
  return "window";
}

}  // namespace

// A source needs all of these: the Game kind, recognition, a confidence of at least 60 (59 fails)
// and one reason that counts as evidence. A single excluding reason outweighs any evidence, even
// "added by you".
bool is_auto_record_candidate(const records::BackendCaptureSource& source) {
  if (source.kind != records::BackendCaptureKind::Game || !source.recognized ||
      source.confidence < kMinimumConfidence) {
    return false;
  }
  const bool evidence = std::ranges::any_of(source.reasons, [](const std::string& reason) {
    return reason == "added by you" || reason == "known game process" ||
           reason == "matched game database" || reason.ends_with(" library match");
  });
  // "helper" is matched anywhere inside a reason and with this exact case, while "minimized" has
  // to be the whole reason.
  const bool excluded = std::ranges::any_of(source.reasons, [](const std::string& reason) {
    return reason.find("helper") != std::string::npos || reason == "minimized";
  });
  return evidence && !excluded;
}

// The highest confidence wins and ties go to the smaller name, so the choice does not jump about
// with the order of the list. With B at 80, A at 80 and C at 70 the result is A. If the names are
// equal too, the later entry wins. The result is a copy, so it does not depend on the span
// afterwards.
std::optional<records::BackendCaptureSource> pick_auto_record_candidate(
    std::span<const records::BackendCaptureSource> sources) {
  const records::BackendCaptureSource* best = nullptr;
  for (const auto& source : sources) {
    if (!is_auto_record_candidate(source)) continue;
    if (best == nullptr || source.confidence > best->confidence ||
        (source.confidence == best->confidence && source.name <= best->name)) {
      best = &source;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool is_stale_source_error(std::string_view error) {
  const std::string lower = base::ascii_lower(error);
  return std::ranges::any_of(kStaleMarkers, [&](std::string_view marker) {
    return lower.find(marker) != std::string::npos;
  });
}

void AutoGameRecorder::emit_status(const records::RecordingStatus& status) {
  if (auto* events = app_.events()) events->emit("torvex://recording-status", status);
}

// State changes only after the stop has succeeded. On failure the ownership and the count of
// missing polls stay, so a later tick tries again. The source is not suppressed here, so the same
// game can be recorded again when it returns.
std::expected<void, std::string> AutoGameRecorder::stop_auto_started_recording(
    adapters::recording::RecordingAdapter& recorder, std::string_view reason) {
  auto stopped = recorder.stop();
  if (!stopped) return std::unexpected(stopped.error().display());
  state_.auto_started_source.reset();
  state_.missing_polls = 0;
  emit_status(*stopped);
  TORVEX_INFO(kTarget, "stopped auto-started recording", log::display("reason", reason));
  return {};
}

// An error returned from here ends only this tick; the loop logs it and carries on.
std::expected<void, std::string> AutoGameRecorder::tick() {
  auto* app_state = app_.states().state<app::AppState>();
  auto* hotkeys = app_.states().state<app::HotkeyState>();
  if (app_state == nullptr || hotkeys == nullptr || !app_state->recorder) {
    return std::unexpected(std::string("the recorder is not available"));
  }
  // Shared, so a recorder swapped meanwhile stays alive for this tick.
  const std::shared_ptr<adapters::recording::RecordingAdapter> recorder_ptr = app_state->recorder;
  auto& recorder = *recorder_ptr;
  // Read on each tick, so a changed setting takes effect without restarting the thread.
  const records::AppConfig config = settings::load();
  const bool enabled = config.recording.auto_start_detected_games;

  auto status = recorder.status();
  if (!status) return std::unexpected(status.error().display());

  if (status->active) {
    // A recording this loop did not start is not touched, even when the setting is off.
    if (!state_.auto_started_source) return {};
    // Another recording has taken the place of ours. Ownership is dropped without a stop, which
    // would end the recording that someone else began.
    if (status->source_id != state_.auto_started_source) {
      state_.auto_started_source.reset();
      state_.missing_polls = 0;
      return {};
    }
    if (!enabled) return stop_auto_started_recording(recorder, kReasonDisabled);

    auto sources = recorder.list_sources();
    if (!sources) return std::unexpected(sources.error().display());
    // Looked up by id among all the sources, not only among candidates, so a minimised game or one
    // with low confidence still counts as present.
    const auto found = std::ranges::find(*sources, *state_.auto_started_source,
                                         &records::BackendCaptureSource::id);
    if (found != sources->end()) {
      state_.missing_polls = 0;
      if (found->kind != records::BackendCaptureKind::Game || !found->recognized) {
        TORVEX_DEBUG(
            kTarget, "auto-started game source recognition flickered; keeping recording active",
            log::display("source_id", found->id), log::display("kind", kind_text(found->kind)),
            log::display("recognized", found->recognized),
            log::display("confidence", static_cast<unsigned>(found->confidence)),
            log::display("reasons", joined(found->reasons)));
      }
      return {};
    }
    // The cap keeps the count from growing or wrapping round while a stop fails tick after tick.
    if (state_.missing_polls < 255) ++state_.missing_polls;
    // The missing polls must follow one another, since a single sighting sets the count back to 0.
    // A failed listing returns earlier and leaves the count as it was.
    if (state_.missing_polls < kRequiredMissingPolls) {
      TORVEX_DEBUG(kTarget,
                   "auto-started game source temporarily missing; keeping recording active",
                   log::display("source_id", *state_.auto_started_source),
                   log::display("missing_polls", static_cast<unsigned>(state_.missing_polls)),
                   log::display("required_polls", static_cast<unsigned>(kRequiredMissingPolls)));
      return {};
    }
    return stop_auto_started_recording(recorder, kReasonGone);
  }
  return tick_inactive(recorder, *status, config.recording);
}

std::expected<void, std::string> AutoGameRecorder::tick_inactive(
    adapters::recording::RecordingAdapter& recorder, const records::RecordingStatus& status,
    const records::RecordingConfig& config) {
  // Dereferenced without a check because tick has already made sure that the state exists.
  auto& hotkeys = *app_.states().state<app::HotkeyState>();
  if (state_.auto_started_source) {
    // Our recording ended without us: the user stopped or paused it, or the
    // session ended by itself (the status then still names its source).
    std::string owned = std::move(*state_.auto_started_source);
    state_.auto_started_source.reset();
    state_.missing_polls = 0;
    // Compared before the move below, which leaves owned without a value to rely on.
    const bool still_named = status.source_id == owned;
    // The game is probably still running, so without this the same tick could start recording it
    // again right after the user stopped it.
    state_.suppressed_source = std::move(owned);
    // The recorder still names our source, so it is told to stop and the page gets the new status.
    // A failure is passed over, as ownership has already been given up.
    if (still_named) {
      if (auto stopped = recorder.stop()) emit_status(*stopped);
    }
  }
  // Comes after the clean-up above, so ownership is released even when the setting is off.
  if (!config.auto_start_detected_games) return {};

  auto sources = recorder.list_sources();
  if (!sources) return std::unexpected(sources.error().display());
  const auto candidate = pick_auto_record_candidate(*sources);
  if (!candidate) {
    // With no game in sight all the holds are lifted: the hotkey pause, the stale retry and the
    // suppression. A game that is closed and opened again is therefore treated as new, provided a
    // tick ran in between.
    hotkeys.paused_by_hotkey.exchange(false);
    state_.stale_retry_used = false;
    state_.stale_retry_game.reset();
    state_.suppressed_source.reset();
    return {};
  }
  // Only read here, not cleared, so the pause holds on every tick that still finds a candidate.
  if (hotkeys.paused_by_hotkey.load()) return {};
  if (state_.suppressed_source) {
    // Only the suppressed source is held back. As soon as another one becomes the best candidate
    // the suppression is dropped altogether, so the first may be tried again later.
    if (*state_.suppressed_source == candidate->id) return {};
    state_.suppressed_source.reset();
  }

  auto session =
      adapters::recording::recording_settings_from_config(recorder, candidate->id, config);
  // Unlike a failed start this does not suppress the source, so the next tick tries again.
  if (!session) return std::unexpected(session.error());

  auto started = recorder.start(std::move(*session));
  if (started) {
    state_.stale_retry_game.reset();
    // Taken from the recorder's answer and not from the candidate, because tick compares it with
    // the source id in the recorder's status. Were it empty, the next tick would treat the
    // recording as someone else's.
    state_.auto_started_source = started->source_id;
    state_.missing_polls = 0;
    emit_status(*started);
    TORVEX_INFO(kTarget, "auto-started recording for detected game",
                log::display("source_id", started->source_id.value_or("")),
                log::display("game", candidate->name),
                log::display("confidence", static_cast<unsigned>(candidate->confidence)),
                log::display("process_id", candidate->process_id.value_or(0)),
                log::display("process_name", candidate->process_name.value_or("")),
                log::display("executable_path", candidate->executable_path.value_or("")),
                log::display("reasons", joined(candidate->reasons)));
    // Sent after the start, so the notice does not hold the recording up. It is left out when this
    // process or a running elevated session already has the rights.
    if (!platform::elevation::is_elevated() &&
        !commands::recording::elevated_session_active().load() &&
        commands::recording::is_elevated_only_title(candidate->name)) {
      commands::recording::notify_needs_admin(app_, candidate->name);
    }
    state_.stale_retry_used = false;
    state_.suppressed_source.reset();
    return {};
  }

  // Handled before the other failures, so that losing this race neither suppresses the game nor
  // uses up its retry. auto_started_source stays empty, so the loop will not stop the other
  // recording.
  if (started.error().kind == RecordingError::Kind::AlreadyActive) {
    // Someone started a recording between our status and our start.
    state_.stale_retry_game.reset();
    // The status passed in was taken before the other recording began, so it is read again for the
    // page.
    auto now = recorder.status();
    if (!now) return std::unexpected(now.error().display());
    emit_status(*now);
    TORVEX_DEBUG(kTarget, "auto-record start yielded to an active recording",
                 log::display("requested_source_id", candidate->id),
                 log::display("active_source_id", now->source_id.value_or("")));
    state_.stale_retry_used = false;
    state_.suppressed_source.reset();
    return {};
  }

  const std::string error = started.error().display();
  // Both the name and the flag must match, so another game gets a retry of its own. Comparing
  // names rather than ids means that a game listed under a new id still counts as retried.
  const bool retried_this_game =
      state_.stale_retry_game == candidate->name && state_.stale_retry_used;
  // The retry is simply the next tick, which lists the sources afresh. If game X fails as stale,
  // its name and the flag are stored and the tick ends; if X fails as stale again, the test is
  // false and X is suppressed below.
  if (is_stale_source_error(error) && !retried_this_game) {
    state_.stale_retry_game = candidate->name;
    TORVEX_WARN(kTarget,
                "auto-record source became stale during startup; refreshing sources and retrying "
                "once",
                log::display("source_id", candidate->id), log::display("game", candidate->name),
                log::display("error", error));
    state_.stale_retry_used = true;
    state_.suppressed_source.reset();
    return {};
  }

  state_.stale_retry_game.reset();
  TORVEX_ERROR(kTarget,
               "auto-record failed to start; suppressing this source to stop the retry loop",
               log::display("source_id", candidate->id), log::display("game", candidate->name),
               log::display("error", error));
  // Holds until a tick finds no candidate or picks a different source; otherwise each tick would
  // fail and notify again.
  state_.suppressed_source = candidate->id;
  if (auto* events = app_.events()) {
    json::Value::Object payload;
    payload.emplace("error", json::Value(error));
    payload.emplace("game", json::Value(candidate->name));
    // Held until the page is ready: the first tick can come before it loads.
    events->emit_when_ready("torvex://recording-error", json::Value(std::move(payload)));
  }
  if (auto* host = app_.window_host()) {
    (void)host->notify(std::string(kCouldNotStartTitle), candidate->name + " \u2014 " + error);
  }
  state_.stale_retry_used = false;
  // The failure has been logged and shown already, so the tick reports success and the loop does
  // not log it twice.
  return {};
}

// The recorder object lives inside the thread's function, so its state lasts as long as the loop
// and needs no lock. The returned error concerns only the start of the thread.
std::expected<void, std::string> spawn_auto_game_recorder_thread(app::AppHandle& app) {
  return app::spawn_loop_thread(app,
                                [](app::AppHandle& handle, platform::clock::Interruptible& wake) {
                                  AutoGameRecorder loop(handle);
                                  auto clock = platform::clock::default_clock();
                                  // A false result means that the wait was cut short, and the
                                  // thread then ends without another tick.
                                  if (!wake.sleep_for(*clock, kFirstTickDelay)) return;
                                  while (true) {
                                    if (auto ticked = loop.tick(); !ticked) {
                                      TORVEX_DEBUG(kTarget, "auto game recorder tick failed",
                                                   log::display("error", ticked.error()));
                                    }
                                    // The pause begins when a tick has finished, so a slow tick
                                    // pushes the next one back and two do not overlap.
                                    if (!wake.sleep_for(*clock, kTickPause)) return;
                                  }
                                });
}

}  // namespace torvex::auto_game_recorder
