/*
 * Keeps the queue of clips to upload to the cloud, in memory behind one lock and in a file that is
 * replaced when jobs change. load fills a CloudSyncHandle from the file; jobs are then enqueued,
 * claimed when due, and marked failed or completed, with each of these changes made in a callback
 * under the handle's lock. Calls that make new work wake the waiter through the Notifier once the
 * lock is released. Upload progress changes memory only. Jobs are keyed by clip id, so a clip has
 * at most one.
 */
#include "app/src/cloud_sync/queue.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "core/src/base/saturating.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"

namespace torvex::cloud_sync {
namespace {

using records::CloudSyncJob;
using records::CloudSyncJobReason;
using records::CloudSyncJobState;

constexpr std::int64_t kHourMs = 3'600'000;
// Half an hour. It is both the silence after which an upload counts as dead and the longest wait
// between attempts.
constexpr std::int64_t kStaleUploadMs = 1'800'000;
constexpr std::int64_t kBaseBackoffMs = 30'000;
// Looked for inside the error text to tell the service's hourly refusal from other failures, so it
// has to match the service's wording exactly.
constexpr std::string_view kHourlyLimitText = "too many upload intents this hour";

enum class ReadOutcome { Read, Missing, Failed };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Read;
  std::string text;  // the bytes, or the error text
};

// Keeps a missing file apart from one that can't be read: load takes the first as a normal empty
// queue and warns about the second.
FileRead read_queue_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {ReadOutcome::Missing, {}};
    return {ReadOutcome::Failed, platform::fs::io_error_text(err)};
  }
  FileRead read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any bytes came; try again.
      if (errno == EINTR) continue;
      // Replaces the bytes gathered so far, so half a file is never parsed as a queue.
      read = {ReadOutcome::Failed, platform::fs::io_error_text(errno)};
      break;
    }
    read.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return read;
}

// The next attempt is set to now, which makes the job due at once.
CloudSyncJob fresh_job(std::string clip_id, CloudSyncJobReason reason, std::int64_t now) {
  CloudSyncJob job;
  job.clip_id = std::move(clip_id);
  job.state = CloudSyncJobState::Queued;
  job.reason = reason;
  job.created_at_ms = now;
  job.updated_at_ms = now;
  job.next_attempt_at_ms = now;
  return job;
}

// Back to a fresh attempt, keeping when the job was first queued.
void reset_job(CloudSyncJob& job, CloudSyncJobReason reason, std::int64_t now) {
  // The new value is built in full before it is assigned, so it can still read the old job. Fields
  // not named here, such as the attempt count and the last error, go back to their defaults.
  job = CloudSyncJob{.clip_id = std::move(job.clip_id),
                     .state = CloudSyncJobState::Queued,
                     .reason = reason,
                     .created_at_ms = job.created_at_ms,
                     .updated_at_ms = now,
                     .next_attempt_at_ms = now};
}

// Moves the next attempt later, never earlier: with until at 100, a job set for 50 moves to 100
// and one set for 250 stays. A job without a time gets until. Running uploads are left alone.
void defer_waiting_jobs(CloudSyncQueue& queue, std::int64_t until) {
  for (auto& [id, job] : queue.jobs) {
    if (job.state == CloudSyncJobState::Uploading) continue;
    job.next_attempt_at_ms = std::max(until, job.next_attempt_at_ms.value_or(0));
  }
}

// A queued job without a time is due, but a failed one without a time is not. An upload becomes
// due again after 1,800,000 ms without an update, so a worker that died does not hold its clip
// forever.
bool job_due(const CloudSyncJob& job, std::int64_t now) {
  switch (job.state) {
    case CloudSyncJobState::Queued:
      return !job.next_attempt_at_ms || *job.next_attempt_at_ms <= now;
    case CloudSyncJobState::Uploading:
      return base::sat_sub(now, job.updated_at_ms) >= kStaleUploadMs;
    case CloudSyncJobState::Failed:
      return job.next_attempt_at_ms && *job.next_attempt_at_ms <= now;
  }
  return false;
}

// Runs `change` under the queue lock; a poisoned lock gives its text.
template <class F>
auto with_queue(CloudSyncHandle& handle, F&& change) {
  return handle.queue().with(std::forward<F>(change));
}

// Joins two layers of error into one: the outer is the lock's, the inner is what the change itself
// returned.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

// Setting the permit under the lock means a waiter can't miss it between its check and its sleep.
// The permit is a flag, not a count, so several calls before one wait wake it once.
void Notifier::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

// True means a permit was there, and it is used up; a timeout, or a stop without a permit, gives
// false. A notify that came before the wait still counts, as the permit stays set until a wait
// takes it.
bool Notifier::wait(platform::clock::Clock& clock, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // Fixed once, so early wake-ups don't lengthen the wait.
  const auto deadline = clock.now_steady() + timeout;
  clock.wait_until(lock, cv_, deadline, [this] { return permit_ || stopped_.load(); });
  return std::exchange(permit_, false);
}

// wait clears the permit but not stopped_, so a stop also ends later waits.
void Notifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// A null clock means the default one; tests can pass their own.
CloudSyncHandle::CloudSyncHandle(std::filesystem::path path, CloudSyncQueue queue,
                                 std::shared_ptr<platform::clock::Clock> clock)
    : path_(std::move(path)),
      queue_("cloud sync queue", std::move(queue)),
      clock_(clock ? std::move(clock) : platform::clock::default_clock()) {}

// Wall-clock time, so that the times saved in the file still mean something after a restart. A
// clock set before the epoch gives 0, not a negative time.
std::int64_t CloudSyncHandle::now_ms() const {
  const auto since = clock_->now_system().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::max<std::int64_t>(ms, 0);
}

// A claimed job has no next attempt, as claim_due_job clears it, so its last update stands in.
std::int64_t sort_time(const CloudSyncJob& job) {
  return job.next_attempt_at_ms.value_or(job.updated_at_ms);
}

// Equal times fall back to the clip id, which keeps the order the same from one snapshot to the
// next.
bool compare_sync_jobs(const CloudSyncJob& a, const CloudSyncJob& b) {
  const auto ta = sort_time(a);
  const auto tb = sort_time(b);
  if (ta != tb) return ta < tb;
  return a.clip_id < b.clip_id;
}

// Doubles from 30 s: attempt 1 waits 30,000 ms, 2 waits 60,000 and 6 waits 960,000. Attempt 7
// would give 1,920,000 and is cut to 1,800,000. Zero counts as 1, and the limit on the shift keeps
// large counts from overflowing.
std::int64_t failure_backoff_ms(std::uint32_t attempts) {
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  const std::uint32_t shift = std::min<std::uint32_t>(n - 1, 6);
  return std::min<std::int64_t>(kBaseBackoffMs << shift, kStaleUploadMs);
}

// Gives a handle whatever the state of the file: a missing file means an empty queue without a
// word, an unreadable or malformed one an empty queue and a warning.
std::shared_ptr<CloudSyncHandle> CloudSyncQueue::load(
    const std::filesystem::path& path, std::shared_ptr<platform::clock::Clock> clock) {
  // What a kill between the temporary write and the rename left behind.
  if (path.has_parent_path()) {
    platform::fs::remove_temporaries(path.parent_path(), path.filename().string(),
                                     platform::fs::replace_temp_middle);
  }
  auto handle = std::make_shared<CloudSyncHandle>(path, CloudSyncQueue{}, std::move(clock));
  const auto read = read_queue_bytes(path);
  if (read.outcome == ReadOutcome::Missing) return handle;
  std::string error = read.text;
  if (read.outcome == ReadOutcome::Read) {
    auto file = records::read_cloud_sync_queue(read.text);
    if (file) {
      const auto now = handle->now_ms();
      auto guard = handle->queue().lock();
      auto& queue = **guard;
      for (auto& job : file->jobs) {
        if (job.state == CloudSyncJobState::Uploading) {
          // No upload survives a restart.
          job.state = CloudSyncJobState::Queued;
          // Due at once, without waiting out the stale limit. The attempt counted when it was
          // claimed stays counted.
          job.next_attempt_at_ms = now;
        }
        // Copied first, because the job itself is moved into the map in the same call as its key.
        // If the file lists a clip twice, the later entry wins.
        auto id = job.clip_id;
        queue.jobs.insert_or_assign(std::move(id), std::move(job));
      }
      // last_failed_clip_id is not in the file, so a run of failures starts afresh after a
      // restart.
      queue.last_completed_clip_id = std::move(file->last_completed_clip_id);
      queue.last_completed_at_ms = file->last_completed_at_ms;
      queue.last_error = std::move(file->last_error);
      return handle;
    }
    error = std::move(file.error());
  }
  TORVEX_WARN(kCloudSyncTarget, "failed to load cloud sync queue; starting empty",
              log::display("path", path.string()), log::display("error", error));
  return handle;
}

// Writes the whole queue, not just what changed. Call it with the queue lock held, as the callers
// here do by running it inside with_queue.
std::expected<void, std::string> CloudSyncQueue::persist(const CloudSyncHandle& handle,
                                                         const CloudSyncQueue& queue) {
  records::CloudSyncQueueFile file;
  file.jobs.reserve(queue.jobs.size());
  for (const auto& [id, job] : queue.jobs) file.jobs.push_back(job);
  file.last_completed_clip_id = queue.last_completed_clip_id;
  file.last_completed_at_ms = queue.last_completed_at_ms;
  file.last_error = queue.last_error;
  const auto& path = handle.path();
  // A bare file name has no parent, so there is no folder to make.
  if (path.has_parent_path()) {
    if (auto made = platform::fs::create_folders(path.parent_path()); !made) {
      return std::unexpected(made.error().message);
    }
  }
  // A temporary file renamed over the old one: a crash or a full disk
  // leaves the old queue whole.
  if (auto written =
          platform::fs::replace_file_contents(path, records::write_cloud_sync_queue(file));
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

// Without reset, a clip that already has a job keeps it as it is, including a failed job's wait.
// The inner result says whether anything changed: false means no write and no wake-up, and still
// counts as success.
std::expected<void, std::string> CloudSyncQueue::enqueue(CloudSyncHandle& handle,
                                                         std::string_view clip_id,
                                                         CloudSyncJobReason reason, bool reset) {
  const std::string id(base::trim_whitespace(clip_id));
  if (id.empty()) return std::unexpected(std::string(kClipIdRequired));
  auto outcome =
      flatten(with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<bool, std::string> {
        const auto now = handle.now_ms();
        auto found = queue.jobs.find(id);
        if (found == queue.jobs.end()) {
          queue.jobs.emplace(id, fresh_job(id, reason, now));
        } else if (!reset) {
          return false;
        } else if (found->second.state == CloudSyncJobState::Uploading) {
          // Putting a running job back to Queued would make it due at once, and it could be
          // claimed a second time during its upload.
          TORVEX_DEBUG(kCloudSyncTarget,
                       "cloud sync enqueue ignored because upload is already in progress",
                       log::display("clip_id", id));
          return false;
        } else {
          reset_job(found->second, reason, now);
        }
        if (auto written = persist(handle, queue); !written)
          return std::unexpected(written.error());
        return true;
      }));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Done after the lock is released, so the woken waiter can take the queue at once.
  if (*outcome) handle.notifier().notify();
  return {};
}

// Brings the queue in line with the library in both directions: jobs whose clips are gone are
// dropped, and clips not yet synced get a job. Returns only the number added; removals are just
// logged.
std::expected<std::uint64_t, std::string> CloudSyncQueue::enqueue_unsynced_library_clips(
    CloudSyncHandle& handle, adapters::library::ClipLibrary& library, CloudSyncJobReason reason) {
  // Listed before the queue lock is taken, so reading the library doesn't hold up other users of
  // the queue.
  auto clips = library.list();
  if (!clips) return std::unexpected(clips.error().message());
  std::set<std::string, std::less<>> listed;
  for (const auto& clip : *clips) listed.insert(clip.id);
  std::uint64_t removed = 0;
  std::uint64_t added = 0;
  auto outcome =
      flatten(with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<bool, std::string> {
        const auto now = handle.now_ms();
        removed = std::erase_if(queue.jobs,
                                [&](const auto& entry) { return !listed.contains(entry.first); });
        for (const auto& clip : *clips) {
          // A clip without a local file has nothing to upload.
          if (clip.cloud_state == records::CloudState::Synced || !clip.local_path) continue;
          // An existing job keeps its attempts and its wait.
          if (queue.jobs.contains(clip.id)) continue;
          queue.jobs.emplace(clip.id, fresh_job(clip.id, reason, now));
          ++added;
        }
        if (removed == 0 && added == 0) return false;
        if (auto written = persist(handle, queue); !written)
          return std::unexpected(written.error());
        return true;
      }));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome) {
    handle.notifier().notify();
    if (removed > 0) {
      TORVEX_INFO(kCloudSyncTarget,
                  "pruned cloud sync jobs whose clips are no longer in the local library",
                  log::display("removed", removed));
    }
  }
  return added;
}

// Drops what was queued without the user asking. Manual jobs stay, and so do running uploads,
// whose outcome is still to be recorded.
std::expected<std::uint64_t, std::string> CloudSyncQueue::cancel_automatic_jobs(
    CloudSyncHandle& handle) {
  return flatten(
      with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<std::uint64_t, std::string> {
        const std::uint64_t removed = std::erase_if(queue.jobs, [](const auto& entry) {
          const auto& job = entry.second;
          return job.reason != CloudSyncJobReason::Manual &&
                 job.state != CloudSyncJobState::Uploading;
        });
        if (removed == 0) return 0;
        const bool failed_left = std::ranges::any_of(queue.jobs, [](const auto& entry) {
          return entry.second.state == CloudSyncJobState::Failed;
        });
        // The shown error goes only when no failed job is left that it could belong to.
        if (!failed_left) queue.last_error.reset();
        if (auto written = persist(handle, queue); !written)
          return std::unexpected(written.error());
        return removed;
      }));
}

// Picks the due job with the earliest sort_time and marks it Uploading in the same locked step, so
// two callers can't get the same job. With automatic sync off, only manual jobs qualify. Gives
// nullopt when nothing is due.
std::expected<std::optional<CloudSyncJob>, std::string> CloudSyncQueue::claim_due_job(
    CloudSyncHandle& handle, bool automatic_on, std::uint32_t max_retry_attempts) {
  using Claimed = std::expected<std::optional<CloudSyncJob>, std::string>;
  return flatten(with_queue(handle, [&](CloudSyncQueue& queue) -> Claimed {
    const auto now = handle.now_ms();
    // A setting of 0 still allows one attempt.
    const std::uint32_t limit = std::max<std::uint32_t>(max_retry_attempts, 1);
    CloudSyncJob* chosen = nullptr;
    for (auto& [id, job] : queue.jobs) {
      if (!automatic_on && job.reason != CloudSyncJobReason::Manual) continue;
      // With a limit of 3, a job claimed three times is passed over until a reset clears its
      // count.
      if (job.attempts >= limit || !job_due(job, now)) continue;
      if (chosen == nullptr || sort_time(job) < sort_time(*chosen)) chosen = &job;
    }
    if (chosen == nullptr) return std::nullopt;
    chosen->state = CloudSyncJobState::Uploading;
    // Counted at the claim and not at the failure, so an upload cut off by a crash uses up an
    // attempt too.
    chosen->attempts = base::sat_add(chosen->attempts, std::uint32_t{1});
    chosen->bytes_uploaded = 0;
    chosen->started_at_ms = now;
    chosen->updated_at_ms = now;
    chosen->next_attempt_at_ms.reset();
    chosen->last_error.reset();
    // Saved before the caller gets the job, so after a restart load finds it as Uploading and
    // queues it again.
    if (auto written = persist(handle, queue); !written) return std::unexpected(written.error());
    return *chosen;
  }));
}

// Not written to disk, as it may be called many times during one upload. The new update time also
// keeps a slow upload from being taken for a stale one.
void CloudSyncQueue::record_progress(CloudSyncHandle& handle, std::string_view clip_id,
                                     std::uint64_t uploaded, std::uint64_t total) {
  (void)with_queue(handle, [&](CloudSyncQueue& queue) {
    auto found = queue.jobs.find(std::string(clip_id));
    if (found == queue.jobs.end()) return;
    found->second.bytes_total = total;
    // Never shows more than the total: 120 of 100 becomes 100.
    found->second.bytes_uploaded = std::min(uploaded, total);
    found->second.updated_at_ms = handle.now_ms();
  });
}

// Sets how long this clip waits and whether the others wait with it. The hourly limit holds back
// the whole queue for an hour; other errors use the backoff for the job's attempt count.
std::expected<void, std::string> CloudSyncQueue::mark_failed(CloudSyncHandle& handle,
                                                             std::string_view clip_id,
                                                             std::string_view error) {
  const auto now = handle.now_ms();
  const std::string id(clip_id);
  return flatten(with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<void, std::string> {
    auto found = queue.jobs.find(id);
    // The job may have been pruned while its upload ran. The failure is still recorded on the
    // queue, with the wait of a first attempt.
    CloudSyncJob* job = found == queue.jobs.end() ? nullptr : &found->second;
    std::int64_t until = 0;
    if (error.find(kHourlyLimitText) != std::string_view::npos) {
      until = base::sat_add(now, kHourMs);
      // The service refused before the upload began: not an attempt.
      if (job != nullptr) job->attempts = base::sat_sub(job->attempts, std::uint32_t{1});
    } else {
      until = base::sat_add(now, failure_backoff_ms(job == nullptr ? 1 : job->attempts));
    }
    if (job != nullptr) {
      job->state = CloudSyncJobState::Failed;
      job->updated_at_ms = now;
      job->started_at_ms.reset();
      job->next_attempt_at_ms = until;
      job->last_error = std::string(error);
    }
    const bool hourly = error.find(kHourlyLimitText) != std::string_view::npos;
    // Two different clips failing with no success between them suggests that the trouble isn't the
    // clip. If A fails, only A waits; if B fails next, all waiting jobs are put off to B's time or
    // later. A failing again on its own delays no others.
    if (hourly || (!queue.last_failed_clip_id.empty() && queue.last_failed_clip_id != id)) {
      defer_waiting_jobs(queue, until);
    }
    // Set only after the check above, which needs the clip that failed before.
    queue.last_failed_clip_id = id;
    queue.last_error = std::string(error);
    return persist(handle, queue);
  }));
}

// Erasing an id that is no longer queued does nothing, so this also works for a job pruned during
// its upload.
std::expected<void, std::string> CloudSyncQueue::mark_completed(CloudSyncHandle& handle,
                                                                std::string_view clip_id) {
  const auto now = handle.now_ms();
  const std::string id(clip_id);
  return flatten(with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<void, std::string> {
    queue.jobs.erase(id);
    queue.last_completed_clip_id = id;
    queue.last_completed_at_ms = now;
    queue.last_error.reset();
    // A success ends the run of failures, so the next failing clip delays only itself.
    queue.last_failed_clip_id.clear();
    return persist(handle, queue);
  }));
}

// Failed jobs become fresh manual ones: their attempts start over, they can be claimed with
// automatic sync off, and cancel_automatic_jobs leaves them alone.
std::expected<std::uint64_t, std::string> CloudSyncQueue::retry_failed(CloudSyncHandle& handle) {
  const auto now = handle.now_ms();
  auto count = flatten(
      with_queue(handle, [&](CloudSyncQueue& queue) -> std::expected<std::uint64_t, std::string> {
        std::uint64_t reset = 0;
        for (auto& [id, job] : queue.jobs) {
          if (job.state != CloudSyncJobState::Failed) continue;
          reset_job(job, CloudSyncJobReason::Manual, now);
          ++reset;
        }
        if (auto written = persist(handle, queue); !written)
          return std::unexpected(written.error());
        return reset;
      }));
  if (count && *count > 0) handle.notifier().notify();
  return count;
}

// Copies the queue under the lock and counts the jobs by state in the same pass, so the counts
// agree with the list.
records::CloudSyncStatus CloudSyncQueue::status_snapshot(CloudSyncHandle& handle, bool enabled,
                                                         std::optional<std::string> paused_reason) {
  records::CloudSyncStatus status;
  status.enabled = enabled;
  status.running = handle.started();
  status.paused_reason = std::move(paused_reason);
  auto copied = handle.queue().with([&](CloudSyncQueue& queue) {
    status.jobs.reserve(queue.jobs.size());
    for (const auto& [id, job] : queue.jobs) {
      status.jobs.push_back(job);
      switch (job.state) {
        case CloudSyncJobState::Queued:
          ++status.queued;
          break;
        case CloudSyncJobState::Uploading:
          ++status.uploading;
          break;
        case CloudSyncJobState::Failed:
          ++status.failed;
          break;
      }
    }
    status.last_completed_clip_id = queue.last_completed_clip_id;
    status.last_completed_at_ms = queue.last_completed_at_ms;
    status.last_error = queue.last_error;
  });
  // The lock gave an error, so the counts and jobs are emptied and its text is shown as the last
  // error.
  if (!copied) {
    TORVEX_ERROR(kCloudSyncTarget, "cloud sync queue lock poisoned while building status snapshot");
    status.queued = status.uploading = status.failed = 0;
    status.jobs.clear();
    status.last_completed_clip_id.reset();
    status.last_completed_at_ms.reset();
    status.last_error = copied.error();
    return status;
  }
  // Sorted outside the lock: the copies are ours.
  std::ranges::stable_sort(status.jobs, compare_sync_jobs);
  return status;
}

}  // namespace torvex::cloud_sync
