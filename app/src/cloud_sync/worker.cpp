/*
 * Uploads queued clips one at a time on a thread of its own. The daemon restores the session once,
 * then repeats passes: each loads the settings, tidies and fills the queue, checks for a reason to
 * pause, and claims, uploads and finishes at most one job. A pass that did a job is followed by
 * the next at once; otherwise the thread sleeps until the notifier wakes it or the idle time is
 * over. The application is reached only through the environment's functions, which lets tests
 * replace it.
 */
#include "app/src/cloud_sync/worker.h"

#include <chrono>
#include <future>
#include <utility>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/managed_states.h"
#include "app/src/auth/auth_state.h"
#include "app/src/auth/refresh.h"
#include "app/src/cloud_sync/upload.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/recording/game_commands.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"

namespace torvex::cloud_sync {
namespace {

// The longest sleep between passes; it also bounds how late a job whose retry time has come is
// noticed.
constexpr auto kIdleWait = std::chrono::seconds(10);
constexpr std::int64_t kProgressPeriodMs = 250;

template <class E>
std::string_view wire_text(E value) {
  // The enum's value is the index, so the texts must stand in the order of the enumerators,
  // counted from 0.
  return json::EnumDesc<E>::texts[static_cast<std::size_t>(value)];
}

// The restore's answer, waited for on the worker's thread; an exit while
// it is out gives up on it (the callback owns its promise).
std::optional<std::expected<std::optional<std::string>, std::string>> restore_with(
    auth::AuthState& auth, const Notifier& notifier) {
  using Restored = std::expected<std::optional<std::string>, std::string>;
  auto promise = std::make_shared<std::promise<Restored>>();
  auto answer = promise->get_future();
  // Started on the session's own executor, like every other caller's: the
  // restore runs its request on the shared client, which this thread must
  // not touch.
  auth.post([&auth, promise] {
    // The callback gives one of three answers: an error, success without a user, or success with
    // the user's id as text.
    auth::restore_session(auth, [promise](auto result) {
      if (!result) {
        promise->set_value(std::unexpected(std::move(result.error())));
      } else if (!result->has_value()) {
        // An empty optional inside a successful result: no stored session is not a failure.
        promise->set_value(std::optional<std::string>());
      } else {
        promise->set_value(std::optional<std::string>((*result)->id.to_string()));
      }
    });
  });
  // Waits in steps of 100 ms, since the future cannot be woken by a stop; a stop is noticed within
  // about one step.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (notifier.stopped())
      return Restored(std::unexpected(std::string("stopped before restore ended")));
  }
  return answer.get();
}

// Turns the upload's result into the job's end in the queue. A failure to save that end is logged
// and not passed on, so the pass still emits its last status and the daemon keeps running.
void finish_job(CloudSyncHandle& handle, const records::CloudSyncJob& job,
                const UploadResult& result) {
  const auto& id = job.clip_id;
  if (!result) {
    TORVEX_WARN(kCloudSyncTarget, "cloud sync job failed", log::display("clip_id", id),
                log::display("error", result.error()));
    // The upload's error text goes into the queue, where it becomes the last error that the status
    // and file show.
    if (auto marked = CloudSyncQueue::mark_failed(handle, id, result.error()); !marked) {
      TORVEX_WARN(kCloudSyncTarget, "failed to persist cloud sync failure",
                  log::display("persist_error", marked.error()));
    }
    return;
  }
  // A synced record is the clip's backup, whatever its remote id: a retry
  // would only get the same record back.
  if (result->cloud_state == records::CloudState::Synced) {
    TORVEX_INFO(kCloudSyncTarget, "cloud sync job completed", log::display("clip_id", id),
                log::display("remote_clip_id", result->remote_clip_id.value_or("")));
    if (auto marked = CloudSyncQueue::mark_completed(handle, id); !marked) {
      TORVEX_WARN(kCloudSyncTarget, "failed to persist cloud sync success",
                  log::display("error", marked.error()));
    }
    return;
  }
  TORVEX_WARN(kCloudSyncTarget,
              "cloud sync job did not complete because another upload owns this clip",
              log::display("clip_id", id), log::display("state", wire_text(result->cloud_state)));
  // Treated as a failure so that the job stays queued for a later attempt. For example, a record
  // in state Uploading leaves the job failed with attempts at 1 and a retry 30 seconds on.
  if (auto marked = CloudSyncQueue::mark_failed(handle, id, kAlreadyInProgress); !marked) {
    TORVEX_WARN(kCloudSyncTarget, "failed to persist cloud sync duplicate-in-flight state",
                log::display("persist_error", marked.error()));
  }
}

}  // namespace

// The functions hold references to the app and its states, so both must outlive the environment.
// States are looked up again on each call, so one that is registered later is found by the next
// pass.
WorkerEnvironment app_worker_environment(app::AppHandle& app) {
  WorkerEnvironment env;
  auto& states = app.states();
  // Reads the settings anew on each call, so a change takes effect with the next pass.
  env.load_settings = [] { return settings::load().cloud; };
  env.restore_session =
      [&states]() -> std::optional<std::expected<std::optional<std::string>, std::string>> {
    auto auth = states.state<auth::AuthState>();
    if (!auth) return std::nullopt;
    auto sync = states.state<CloudSyncHandle>();
    // Stands in when no sync handle is registered; static because the wait holds it by reference.
    static const Notifier kNeverStopped;
    return restore_with(*auth, sync ? sync->notifier() : kNeverStopped);
  };
  env.signed_in = [&states]() -> std::optional<bool> {
    auto auth = states.state<auth::AuthState>();
    // Unknown is kept apart from signed out: without a session state the worker is not paused for
    // sign-in.
    if (!auth) return std::nullopt;
    return auth->cached_user().has_value();
  };
  env.recording_active = [&states]() -> std::expected<bool, std::string> {
    auto state = states.state<app::AppState>();
    // Having no recorder counts as not recording, not as a failed check.
    if (!state || !state->recorder) return false;
    auto status = state->recorder->status();
    if (!status) return std::unexpected(status.error().display());
    return status->active;
  };
  env.game_running = []() -> std::expected<bool, std::string> {
    auto running = commands::recording::recognized_game_running();
    if (!running) return std::unexpected(running.error().display());
    return *running;
  };
  env.library = [&states]() -> std::shared_ptr<adapters::library::ClipLibrary> {
    auto library = states.state<commands::library::LibraryState>();
    return library ? library->library : nullptr;
  };
  env.upload = [&states](const std::string& clip_id, const ProgressSink& progress) -> UploadResult {
    auto auth = states.state<auth::AuthState>();
    auto library = states.state<commands::library::LibraryState>();
    if (!auth || !library || !library->library) {
      // This text ends the job as a failed upload, so it is retried later and not lost.
      return std::unexpected(std::string("cloud sync needs the session and the clip library"));
    }
    return upload_library_clip(clip_id, *auth, *library->library, progress);
  };
  env.emit = [&app](const records::CloudSyncStatus& status) {
    // Without an event channel the status is dropped; the next one carries the full state again.
    if (auto* events = app.events()) events->emit(kStatusEvent, status);
  };
  return env;
}

// Kept apart from the other pause reasons because a pass needs this answer before it scans the
// library.
std::optional<std::string> sign_in_pause_reason(const WorkerEnvironment& env) {
  const auto signed_in = env.signed_in();
  if (signed_in && !*signed_in) return std::string(kNotSignedIn);
  return std::nullopt;
}

// Gives the first reason that applies, recording before game: with both active and both switches
// off the answer is the recording reason. A switch that allows syncing skips its check altogether.
// A check that fails does not pause, so a broken recorder or game detection cannot hold back
// uploads for good.
std::optional<std::string> cloud_sync_pause_reason(const WorkerEnvironment& env,
                                                   const records::CloudConfig& settings) {
  if (!settings.sync_while_recording) {
    auto recording = env.recording_active();
    if (!recording) {
      TORVEX_DEBUG(kCloudSyncTarget, "failed to inspect recording state for cloud sync pause",
                   log::display("error", recording.error()));
    } else if (*recording) {
      return std::string(kRecordingActive);
    }
  }
  // Returns before the game check, so the running programs are not inspected when the answer would
  // not matter.
  if (settings.sync_while_game_running) return std::nullopt;
  auto game = env.game_running();
  if (!game) {
    TORVEX_DEBUG(kCloudSyncTarget, "failed to inspect game sources for cloud sync pause",
                 log::display("error", game.error()));
    return std::nullopt;
  }
  if (*game) return std::string(kGameRunning);
  return std::nullopt;
}

// Takes the settings from the caller instead of loading them, so all statuses of one pass agree on
// whether backup is enabled.
void emit_status(CloudSyncHandle& handle, const WorkerEnvironment& env,
                 const records::CloudConfig& settings, std::optional<std::string> paused_reason) {
  env.emit(
      CloudSyncQueue::status_snapshot(handle, settings.automatic_sync, std::move(paused_reason)));
}

// The sink keeps references to the handle and the environment and must not outlive them; the
// settings and clip id are copied into it.
ProgressSink upload_progress_callback(CloudSyncHandle& handle, const WorkerEnvironment& env,
                                      records::CloudConfig settings, std::string clip_id) {
  // Shared by all copies of the sink, so they keep to one rhythm, and atomic so that reports may
  // come from another thread. Starting at 0 lets the first report through once the clock reads 250
  // or more.
  auto last_emit = std::make_shared<std::atomic<std::int64_t>>(0);
  return [&handle, &env, settings, clip_id = std::move(clip_id), last_emit](std::uint64_t uploaded,
                                                                            std::uint64_t total) {
    // Recorded before the time check, so a report that is held back still counts in the next
    // status, whatever causes it.
    CloudSyncQueue::record_progress(handle, clip_id, uploaded, total);
    const auto now = handle.now_ms();
    // With the last emit at 1000, a report at 1249 is held back and one at 1250 goes out. The last
    // byte passes whatever the time, so the display reaches the full size; a total of 0 passes
    // too.
    if (uploaded < total && base::sat_sub(now, last_emit->load()) < kProgressPeriodMs) return;
    last_emit->store(now);
    emit_status(handle, env, settings, std::nullopt);
  };
}

// Runs one pass and tells the daemon whether to go on at once or to sleep. The steps depend on
// their order: automatic jobs are removed before anything can claim them, sign-in is checked
// before the scan, and the scan comes before the other pause checks, so new clips are queued even
// while a recording or game holds uploads back.
PassEnd run_cloud_sync_pass(CloudSyncHandle& handle, const WorkerEnvironment& env) {
  const auto settings = env.load_settings();
  // Done before the sign-in check, so turning backup off clears the automatic jobs of a signed-out
  // user too. Manual jobs stay.
  if (!settings.automatic_sync) {
    auto removed = CloudSyncQueue::cancel_automatic_jobs(handle);
    if (!removed) {
      TORVEX_WARN(kCloudSyncTarget, "failed to cancel disabled automatic cloud sync jobs",
                  log::display("error", removed.error()));
    } else if (*removed > 0) {
      TORVEX_INFO(kCloudSyncTarget,
                  "cancelled queued automatic cloud sync jobs because backup is disabled",
                  log::display("removed", *removed));
    }
  }
  auto pause = sign_in_pause_reason(env);
  if (!pause) {
    if (settings.automatic_sync) {
      // No library yet only skips the scan; jobs already in the queue can still run.
      if (auto library = env.library()) {
        if (auto added = CloudSyncQueue::enqueue_unsynced_library_clips(
                handle, *library, records::CloudSyncJobReason::StartupScan);
            !added) {
          // A failed scan does not end the pass, as older jobs may be due.
          TORVEX_WARN(kCloudSyncTarget, "failed to enqueue unsynced clips",
                      log::display("error", added.error()));
        }
      }
    }
    pause = cloud_sync_pause_reason(env, settings);
  }
  // Sent before the pause is acted on, so that a paused pass also reports its reason.
  emit_status(handle, env, settings, pause);
  if (pause) return PassEnd::Wait;

  auto claimed =
      CloudSyncQueue::claim_due_job(handle, settings.automatic_sync, settings.max_retry_attempts);
  if (!claimed) {
    TORVEX_WARN(kCloudSyncTarget, "failed to claim cloud sync job",
                log::display("error", claimed.error()));
    // Waiting here keeps a queue that cannot be saved from being tried again in a tight loop.
    return PassEnd::Wait;
  }
  if (!claimed->has_value()) return PassEnd::Wait;
  // Refers into claimed, which lives until the end of the pass and so through the upload.
  const auto& job = **claimed;
  // Shows the job as uploading before the first progress report arrives.
  emit_status(handle, env, settings, std::nullopt);
  TORVEX_INFO(kCloudSyncTarget, "uploading cloud sync job", log::display("clip_id", job.clip_id),
              log::display("attempts", job.attempts),
              log::display("reason", wire_text(job.reason)));
  const auto progress = upload_progress_callback(handle, env, settings, job.clip_id);
  // The upload runs to its end on this thread, so there is only one at a time.
  finish_job(handle, job, env.upload(job.clip_id, progress));
  // Checked again, because a recording or game may have started during the upload; the last status
  // then already shows why the next job will not start.
  emit_status(handle, env, settings, cloud_sync_pause_reason(env, settings));
  // Also after a failed upload: the job's next attempt lies in the future, so the following pass
  // takes another due job or finds none and waits.
  return PassEnd::Continue;
}

void cloud_sync_daemon(CloudSyncHandle& handle, const WorkerEnvironment& env) {
  // Comes before the first pass, so that pass already sees the restored user. None of the outcomes
  // stops the daemon: without a session the passes pause, and a later sign-in lets them go on.
  if (auto restored = env.restore_session()) {
    if (!*restored) {
      TORVEX_WARN(kCloudSyncTarget, "cloud sync daemon failed to restore auth session",
                  log::display("error", restored->error()));
    } else if (!restored->value()) {
      TORVEX_DEBUG(kCloudSyncTarget, "cloud sync daemon found no stored auth session");
    } else {
      TORVEX_INFO(kCloudSyncTarget, "cloud sync daemon restored auth session",
                  log::display("user_id", *restored->value()));
    }
  }
  TORVEX_INFO(kCloudSyncTarget, "cloud sync daemon started");
  auto& notifier = handle.notifier();
  // A stop is seen only between passes, so an upload in progress is finished first.
  while (!notifier.stopped()) {
    // Sleeps only when the pass found nothing to do; an enqueue or a stop ends the sleep early.
    if (run_cloud_sync_pass(handle, env) == PassEnd::Wait) notifier.wait(handle.clock(), kIdleWait);
  }
}

void start_cloud_sync_daemon(std::shared_ptr<CloudSyncHandle> handle, app::AppHandle& app,
                             WorkerEnvironment env) {
  // Makes a second start on the same handle do nothing, so two threads cannot work on one queue.
  if (!handle->mark_started()) return;
  // A thread of its own: the worker never ends, so it must not hold one of
  // the runtime's few workers.
  auto shared_env = std::make_shared<WorkerEnvironment>(std::move(env));
  // The thread shares ownership of the handle and the environment, as it runs on after this
  // function and the caller's copies are gone.
  auto spawned = base::spawn_named(
      "torvex-cloud-sync", [handle, shared_env] { cloud_sync_daemon(*handle, *shared_env); });
  if (!spawned) {
    TORVEX_ERROR(kCloudSyncTarget, "failed to start cloud sync daemon",
                 log::display("error", spawned.error()));
    // Takes the mark back, so the status does not claim a running worker and a later start can try
    // again.
    handle->mark_start_failed();
    return;
  }
  // Stopped and joined by the exit hook, or when the hooks go unrun (a
  // test's handle): a join without the stop would wait for ever.
  struct Running {
    Running(std::shared_ptr<CloudSyncHandle> h, base::NamedThread t)
        : handle(std::move(h)), thread(std::move(t)) {}
    // A copy would stop and join the same thread a second time from its own destructor.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      handle->notifier().stop();
      thread.join();
    }
    std::shared_ptr<CloudSyncHandle> handle;
    base::NamedThread thread;
  };
  auto running = std::make_shared<Running>(handle, std::move(*spawned));
  // The hook owns the running thread: if it is destroyed without being run, the last reference
  // goes and the destructor does the stop and join.
  app.add_shutdown_hook([running] {
    // Ends an idle sleep at once; the join then waits at most for the pass in progress.
    running->handle->notifier().stop();
    running->thread.join();
  });
}

}  // namespace torvex::cloud_sync
