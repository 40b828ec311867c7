/*
 * Admits caption work under two separate locks: `state_` holds the active job and its count of
 * guards, `permit_mutex_` covers the permit and the queue of waiters. An acquire gets the permit
 * first and checks the job only then, in `admit`, so work whose job was cancelled while it waited
 * is refused when its turn comes. Ending a guard updates the job, then hands the permit on.
 * Continuations run with neither lock held, since they may call back into the registry.
 */
#include "app/src/commands/caption_jobs/caption_jobs.h"

#include <utility>

#include "core/src/base/uuid.h"
#include "core/src/log/log.h"

namespace torvex::commands::caption_jobs {

namespace {
constexpr std::string_view kCaptionJobsTarget = "torvex::caption_jobs";
}  // namespace

std::expected<void, std::string> check_caption_cancelled(const std::atomic<bool>& flag) {
  if (flag.load()) return std::unexpected(std::string(kCancelledText));
  return {};
}

CaptionJobGuard::CaptionJobGuard(CaptionJobRegistry* owner, std::string job_id, CancelFlag flag)
    : owner_(owner), job_id_(std::move(job_id)), flag_(std::move(flag)) {}

// Taking the owner away from `other` leaves one guard to release the permit; the flag is shared,
// so `cancelled()` still works on the moved-from guard.
CaptionJobGuard::CaptionJobGuard(CaptionJobGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      job_id_(std::move(other.job_id_)),
      flag_(other.flag_) {}

CaptionJobGuard& CaptionJobGuard::operator=(CaptionJobGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    job_id_ = std::move(other.job_id_);
    flag_ = other.flag_;
  }
  return *this;
}

CaptionJobGuard::~CaptionJobGuard() { release(); }

void CaptionJobGuard::release() {
  auto* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  // The job is settled before the permit moves on: if it was cancelled, it is forgotten here and
  // the next waiter is told that no job is active.
  owner->drop_guard(job_id_);
  owner->release_permit();
}

CaptionJobRegistry::CaptionJobRegistry() : state_("caption job registry", State{}) {}

CaptionJobRegistry& CaptionJobRegistry::global() {
  static CaptionJobRegistry registry;
  return registry;
}

std::expected<std::string, std::string> CaptionJobRegistry::begin() {
  auto state = state_.lock();
  if (!state) return std::unexpected(std::string(kPoisonedText));
  // A job whose work ended without a cancel is still active, so this refuses until that job is
  // cancelled.
  if ((*state)->active) return std::unexpected(std::string(kAlreadyActiveText));
  std::string id = base::uuid_v7().to_string();
  (*state)->active = Job{id, std::make_shared<std::atomic<bool>>(false)};
  (*state)->users = 0;
  return id;
}

std::expected<void, std::string> CaptionJobRegistry::cancel(std::string_view job_id) {
  auto state = state_.lock();
  if (!state) return std::unexpected(std::string(kPoisonedText));
  auto& s = **state;
  if (!s.active) return {};
  if (s.active->id != job_id) return std::unexpected(std::string(kIdMismatchText));
  s.active->flag->store(true);
  // With no guard alive the job goes at once and `begin` works again; with one alive it stays,
  // flag set, until `drop_guard`.
  if (s.users == 0) s.active.reset();
  return {};
}

std::optional<std::string> CaptionJobRegistry::cancel_active() {
  auto state = state_.lock();
  if (!state || !(*state)->active) return std::nullopt;
  auto& s = **state;
  std::string id = s.active->id;
  s.active->flag->store(true);
  if (s.users == 0) s.active.reset();
  return id;
}

void CaptionJobRegistry::acquire(std::string job_id, Poster post,
                                 std::function<void(Acquired)> then) {
  {
    std::lock_guard<std::mutex> held(permit_mutex_);
    if (permit_taken_) {
      waiters_.push_back(Waiter{
          std::move(post),
          [this, job_id = std::move(job_id), then = std::move(then)] { admit(job_id, then); }});
      return;
    }
    permit_taken_ = true;
  }
  // Called after the mutex is let go: a refusal in `admit` calls `release_permit`, which locks it
  // again.
  admit(job_id, then);
}

// Runs with the permit held; a refusal hands it on before answering.
void CaptionJobRegistry::admit(const std::string& job_id,
                               const std::function<void(Acquired)>& then) {
  std::string refusal;
  std::optional<CaptionJobGuard> guard;
  if (auto state = state_.lock(); !state) {
    refusal = kPoisonedText;
  } else if (!(*state)->active) {
    refusal = kNoJobText;
  } else if ((*state)->active->id != job_id || (*state)->active->flag->load()) {
    refusal = kNoLongerActiveText;
  } else {
    (*state)->users += 1;
    // Counted under the same lock as the check, so a cancel either comes first and is seen here,
    // or finds one user and keeps the job.
    guard.emplace(CaptionJobGuard(this, job_id, (*state)->active->flag));
  }
  if (guard) return then(std::move(*guard));
  release_permit();
  then(std::unexpected(std::move(refusal)));
}

void CaptionJobRegistry::drop_guard(const std::string& job_id) {
  auto state = state_.lock();
  if (!state) return;
  auto& s = **state;
  if (!s.active || s.active->id != job_id) return;
  if (s.users > 0) s.users -= 1;
  if (s.users == 0 && s.active->flag->load()) s.active.reset();
}

void CaptionJobRegistry::release_permit() {
  Waiter next;
  {
    std::lock_guard<std::mutex> held(permit_mutex_);
    if (waiters_.empty()) {
      // The permit becomes free only when nobody waits; in a handover it stays taken, so a new
      // acquire joins the queue.
      permit_taken_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the first waiter: nobody can overtake it.
  if (next.post) {
    next.post(std::move(next.run));
  } else {
    next.run();
  }
}

void cancel_job_of_unloaded_page(std::string_view reason) {
  if (auto id = CaptionJobRegistry::global().cancel_active()) {
    TORVEX_INFO(kCaptionJobsTarget, "cancelled the caption job of an unloaded page",
                log::display("job_id", *id), log::display("reason", reason));
  }
}

void CaptionJobRegistry::poison_for_tests() {
  (void)state_.with([](State&) -> int { throw 0; });
}

}  // namespace torvex::commands::caption_jobs
