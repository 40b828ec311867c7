#pragma once
// Admission of native caption work: at most one caption job at a time, its
// shared cancel flag, and one inference permit that every piece of work
// (model checks and downloads, transcription, diarization) holds in turn,
// waiters served in arrival order without a thread waiting for it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/poison_lock.h"

namespace torvex::commands::caption_jobs {

inline constexpr std::string_view kPoisonedText = "caption job registry is poisoned";
inline constexpr std::string_view kAlreadyActiveText = "a caption job is already active";
inline constexpr std::string_view kIdMismatchText = "caption job id does not match the active run";
inline constexpr std::string_view kNoJobText = "no caption job is active";
inline constexpr std::string_view kNoLongerActiveText = "caption job is no longer active";
inline constexpr std::string_view kCancelledText = "caption job was cancelled";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// "caption job was cancelled" when the flag is set.
std::expected<void, std::string> check_caption_cancelled(const std::atomic<bool>& flag);

class CaptionJobRegistry;

/// One admitted piece of work: the job id, its cancel flag and the
/// inference permit. Move-only; its end releases the permit.
class CaptionJobGuard {
 public:
  CaptionJobGuard(CaptionJobGuard&& other) noexcept;
  CaptionJobGuard& operator=(CaptionJobGuard&& other) noexcept;
  CaptionJobGuard(const CaptionJobGuard&) = delete;
  CaptionJobGuard& operator=(const CaptionJobGuard&) = delete;
  ~CaptionJobGuard();

  const std::string& job_id() const { return job_id_; }
  const CancelFlag& cancel_flag() const { return flag_; }
  bool cancelled() const { return flag_->load(); }
  /// Ends the guard now (as its destruction would).
  void release();

 private:
  friend class CaptionJobRegistry;
  CaptionJobGuard(CaptionJobRegistry* owner, std::string job_id, CancelFlag flag);

  CaptionJobRegistry* owner_ = nullptr;
  std::string job_id_;
  CancelFlag flag_;
};

using Acquired = std::expected<CaptionJobGuard, std::string>;
/// Runs a waiter's continuation once the permit is its own (the worker pool).
using Poster = std::function<void(std::function<void()>)>;

class CaptionJobRegistry {
 public:
  CaptionJobRegistry();
  CaptionJobRegistry(const CaptionJobRegistry&) = delete;
  CaptionJobRegistry& operator=(const CaptionJobRegistry&) = delete;

  /// The process-wide registry.
  static CaptionJobRegistry& global();

  /// A new job id, or the refusal text.
  std::expected<std::string, std::string> begin();
  /// Sets the job's cancel flag; the job is forgotten now or when its last
  /// guard ends.
  std::expected<void, std::string> cancel(std::string_view job_id);
  /// Cancels whatever job is active (the page that owned it went away).
  /// The id cancelled, if any.
  std::optional<std::string> cancel_active();
  /// Waits for the permit, then checks the job. `then` runs exactly once:
  /// at once on this thread when the permit is free, otherwise through
  /// `post` on the thread that handed the permit on.
  void acquire(std::string job_id, Poster post, std::function<void(Acquired)> then);

  /// Test hook: makes the registry lock poisoned, as a failed holder would.
  void poison_for_tests();

 private:
  friend class CaptionJobGuard;
  struct Job {
    std::string id;
    CancelFlag flag;
  };
  struct State {
    std::optional<Job> active;
    std::uint64_t users = 0;
  };
  struct Waiter {
    Poster post;
    std::function<void()> run;
  };

  void admit(const std::string& job_id, const std::function<void(Acquired)>& then);
  void drop_guard(const std::string& job_id);
  void release_permit();

  base::PoisonLock<State> state_;
  std::mutex permit_mutex_;
  bool permit_taken_ = false;   // guarded by permit_mutex_
  std::deque<Waiter> waiters_;  // guarded by permit_mutex_
};

/// The page that owned the active job went away without cancelling it (the
/// main window destroyed, or a new page loaded): cancel it so the next page
/// can begin one. `reason` goes into the log.
void cancel_job_of_unloaded_page(std::string_view reason);

}  // namespace torvex::commands::caption_jobs
