#pragma once
// The upload queue: the clips waiting for backup, the one being uploaded and
// the last outcome, kept in memory behind one lock and mirrored to
// "cloud-sync-queue.json" by every rule that changes it. Shared by the sync
// worker, the sync commands and the clip saves; any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/records/files_queue.h"
#include "app/src/records/results_cloud_sync.h"
#include "core/src/base/poison_lock.h"
#include "platform/clock/clock.h"

namespace torvex::cloud_sync {

inline constexpr std::string_view kCloudSyncTarget = "torvex_desktop_lib::cloud_sync";
inline constexpr std::string_view kClipIdRequired = "clip id is required";

/// Wake-ups for the worker with one stored permit: a wake-up while nobody
/// waits ends the next wait at once; several such count as one.
class Notifier {
 public:
  void notify();
  /// Waits until a permit (taken) or `timeout` on `clock`; true on a permit.
  bool wait(platform::clock::Clock& clock, std::chrono::nanoseconds timeout);
  /// Ends the current and every later wait (process exit).
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;  // guarded by mutex_
  std::atomic<bool> stopped_{false};
};

class CloudSyncHandle;

struct CloudSyncQueue {
  /// Byte-wise clip id order; every scan walks it.
  std::map<std::string, records::CloudSyncJob> jobs;
  std::optional<std::string> last_completed_clip_id;
  std::optional<std::int64_t> last_completed_at_ms;
  std::optional<std::string> last_error;
  /// Memory only: the clip of the most recent failed attempt.
  std::string last_failed_clip_id;

  /// Reads the file at `path` (missing: empty, silent; unreadable or
  /// invalid: empty with a warning) into a fresh handle.
  static std::shared_ptr<CloudSyncHandle> load(
      const std::filesystem::path& path,
      std::shared_ptr<platform::clock::Clock> clock = platform::clock::default_clock());

  /// Rewrites the file whole from `queue`; the caller holds the queue lock.
  static std::expected<void, std::string> persist(const CloudSyncHandle& handle,
                                                  const CloudSyncQueue& queue);

  static std::expected<void, std::string> enqueue(CloudSyncHandle& handle, std::string_view clip_id,
                                                  records::CloudSyncJobReason reason, bool reset);
  /// Adds a job for every library clip not yet backed up and drops the jobs
  /// of clips gone from the library; the number added.
  static std::expected<std::uint64_t, std::string> enqueue_unsynced_library_clips(
      CloudSyncHandle& handle, adapters::library::ClipLibrary& library,
      records::CloudSyncJobReason reason);
  static std::expected<std::uint64_t, std::string> cancel_automatic_jobs(CloudSyncHandle& handle);
  static std::expected<std::optional<records::CloudSyncJob>, std::string> claim_due_job(
      CloudSyncHandle& handle, bool automatic_on, std::uint32_t max_retry_attempts);
  static void record_progress(CloudSyncHandle& handle, std::string_view clip_id,
                              std::uint64_t uploaded, std::uint64_t total);
  static std::expected<void, std::string> mark_failed(CloudSyncHandle& handle,
                                                      std::string_view clip_id,
                                                      std::string_view error);
  static std::expected<void, std::string> mark_completed(CloudSyncHandle& handle,
                                                         std::string_view clip_id);
  static std::expected<std::uint64_t, std::string> retry_failed(CloudSyncHandle& handle);

  static records::CloudSyncStatus status_snapshot(CloudSyncHandle& handle, bool enabled,
                                                  std::optional<std::string> paused_reason);
};

/// The managed state "sync": one per process, shared by reference.
class CloudSyncHandle {
 public:
  CloudSyncHandle(std::filesystem::path path, CloudSyncQueue queue,
                  std::shared_ptr<platform::clock::Clock> clock);
  CloudSyncHandle(const CloudSyncHandle&) = delete;
  CloudSyncHandle& operator=(const CloudSyncHandle&) = delete;

  const std::filesystem::path& path() const { return path_; }
  base::PoisonLock<CloudSyncQueue>& queue() { return queue_; }
  Notifier& notifier() { return notifier_; }
  platform::clock::Clock& clock() const { return *clock_; }
  /// Unix milliseconds of the wall clock, 0 before the epoch.
  std::int64_t now_ms() const;

  bool started() const { return started_.load(); }
  /// Sets the started flag; false when it was set already.
  bool mark_started() { return !started_.exchange(true); }
  /// The worker's thread could not start: no status may claim it runs.
  void mark_start_failed() { started_.store(false); }

 private:
  std::filesystem::path path_;
  base::PoisonLock<CloudSyncQueue> queue_;
  Notifier notifier_;
  std::shared_ptr<platform::clock::Clock> clock_;
  std::atomic<bool> started_{false};
};

/// Sort time of a job: its next attempt, else its last update.
std::int64_t sort_time(const records::CloudSyncJob& job);
/// Snapshot order: sort time, then clip id.
bool compare_sync_jobs(const records::CloudSyncJob& a, const records::CloudSyncJob& b);
/// The back-off after a failed attempt that was claim number `attempts`.
std::int64_t failure_backoff_ms(std::uint32_t attempts);

}  // namespace torvex::cloud_sync
