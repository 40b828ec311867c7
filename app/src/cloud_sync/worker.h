#pragma once
// The sync worker: one thread that drains the upload queue one job at a
// time, pauses while nobody is signed in, a recording runs or a game runs,
// scans the library for clips not yet backed up and reports the queue as
// "cloud-sync://status". What it asks of the rest of the application goes
// through `WorkerEnvironment`, so tests hand it fakes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/cloud_sync/queue.h"
#include "app/src/records/app_config.h"

namespace torvex::cloud_sync {

inline constexpr std::string_view kStatusEvent = "cloud-sync://status";
inline constexpr std::string_view kNotSignedIn = "not_signed_in";
inline constexpr std::string_view kRecordingActive = "recording_active";
inline constexpr std::string_view kGameRunning = "recognized_game_running";
inline constexpr std::string_view kAlreadyInProgress = "clip sync is already in progress";

/// Bytes sent so far and the total, as the body goes out.
using ProgressSink = std::function<void(std::uint64_t uploaded, std::uint64_t total)>;
/// The clip's library record after the attempt, or why it failed.
using UploadResult = std::expected<records::LibraryClip, std::string>;

struct WorkerEnvironment {
  std::function<records::CloudConfig()> load_settings;
  /// None when no session state is registered; else the restored user's
  /// id (none: no stored session) or the restore's error text.
  std::function<std::optional<std::expected<std::optional<std::string>, std::string>>()>
      restore_session;
  /// None when no session state is registered; else whether a user is
  /// signed in (no network).
  std::function<std::optional<bool>()> signed_in;
  std::function<std::expected<bool, std::string>()> recording_active;
  std::function<std::expected<bool, std::string>()> game_running;
  /// Null when the clip library is not registered.
  std::function<std::shared_ptr<adapters::library::ClipLibrary>()> library;
  std::function<UploadResult(const std::string& clip_id, const ProgressSink& progress)> upload;
  std::function<void(const records::CloudSyncStatus&)> emit;
};

/// The environment of the running program: settings file, `AuthState`,
/// `AppState`'s recorder, game detection, `LibraryState`, the upload and
/// the interface's events.
WorkerEnvironment app_worker_environment(app::AppHandle& app);

std::optional<std::string> sign_in_pause_reason(const WorkerEnvironment& env);
std::optional<std::string> cloud_sync_pause_reason(const WorkerEnvironment& env,
                                                   const records::CloudConfig& settings);

void emit_status(CloudSyncHandle& handle, const WorkerEnvironment& env,
                 const records::CloudConfig& settings, std::optional<std::string> paused_reason);

/// The sink one upload reports to: records the progress, emits the first
/// report, then at most one per 250 ms, and always the last byte.
ProgressSink upload_progress_callback(CloudSyncHandle& handle, const WorkerEnvironment& env,
                                      records::CloudConfig settings, std::string clip_id);

enum class PassEnd { Wait, Continue };

/// One pass of the worker; Wait when it should wait before the next.
PassEnd run_cloud_sync_pass(CloudSyncHandle& handle, const WorkerEnvironment& env);

/// Restores the session once, then runs passes until the handle's notifier
/// is stopped (only at process exit).
void cloud_sync_daemon(CloudSyncHandle& handle, const WorkerEnvironment& env);

/// Sets the started flag and, the first time only, runs the daemon on the
/// thread "torvex-cloud-sync", joined by the application's exit hook.
void start_cloud_sync_daemon(std::shared_ptr<CloudSyncHandle> handle, app::AppHandle& app,
                             WorkerEnvironment env);

}  // namespace torvex::cloud_sync
