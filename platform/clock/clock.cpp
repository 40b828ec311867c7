#include "platform/clock/clock.h"

#include <algorithm>
#include <thread>

namespace torvex::platform::clock {

void Clock::sleep_for(std::chrono::nanoseconds duration) { sleep_until(now_steady() + duration); }

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     std::chrono::nanoseconds duration, const std::function<bool()>& pred) {
  return wait_until(lock, cv, now_steady() + duration, pred);
}

SteadyTime RealClock::now_steady() { return std::chrono::steady_clock::now(); }

SystemTime RealClock::now_system() { return std::chrono::system_clock::now(); }

void RealClock::sleep_until(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

bool RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           SteadyTime deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

namespace {

// Steady readings start here rather than at the epoch, so a zero time point
// keeps meaning "never" for callers that use it that way.
constexpr SteadyTime kManualSteadyOrigin{std::chrono::hours(1)};

}  // namespace

ManualClock::ManualClock(SystemTime system_start) : system_(system_start) {}

SteadyTime ManualClock::now_steady() {
  std::lock_guard guard(mutex_);
  return kManualSteadyOrigin + elapsed_;
}

SystemTime ManualClock::now_system() {
  std::lock_guard guard(mutex_);
  return system_;
}

void ManualClock::sleep_until(SteadyTime deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  wait_until(lock, cv, deadline, [] { return false; });
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SteadyTime deadline, const std::function<bool()>& pred) {
  // Lock order: the caller's mutex, then mutex_. advance() never takes the
  // caller's mutex, so it cannot deadlock against a waiter.
  Waiter self{&cv, 0};
  bool registered = false;
  bool satisfied = false;
  for (;;) {
    satisfied = pred();
    if (satisfied) {
      break;
    }
    {
      std::lock_guard guard(mutex_);
      if (!registered) {
        waiters_.push_back(&self);
        registered = true;
      }
      // Recording the generation tells advance() this waiter has seen the
      // time it set; until then advance() keeps notifying, which closes the
      // gap between this check and the wait below.
      self.seen_generation = generation_;
      waiters_changed_.notify_all();
      if (kManualSteadyOrigin + elapsed_ >= deadline) {
        // Leaves before advance() returns, so a test that waits for waiters
        // after advance() meets this thread's next wait, not this one.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        registered = false;
        waiters_changed_.notify_all();
        break;
      }
    }
    cv.wait(lock);
  }
  if (registered) {
    std::lock_guard guard(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    waiters_changed_.notify_all();
  }
  return satisfied;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::unique_lock guard(mutex_);
  elapsed_ += duration;
  system_ += std::chrono::duration_cast<SystemTime::duration>(duration);
  const std::uint64_t generation = ++generation_;
  for (;;) {
    bool pending = false;
    for (Waiter* waiter : waiters_) {
      if (waiter->seen_generation < generation) {
        waiter->cv->notify_all();
        pending = true;
      }
    }
    if (!pending) {
      return;
    }
    // A waiter between its time check and its wait misses the notification
    // above; the short retry reaches it once it is waiting. This is not a wait
    // for time to pass: normally a woken waiter reports back at once.
    waiters_changed_.wait_for(guard, std::chrono::microseconds(200));
  }
}

void ManualClock::set_system(SystemTime time) {
  std::lock_guard guard(mutex_);
  system_ = time;
}

std::size_t ManualClock::waiter_count() {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

void ManualClock::wait_for_waiters(std::size_t count) {
  std::unique_lock guard(mutex_);
  waiters_changed_.wait(guard, [&] { return waiters_.size() >= count; });
}

void RealSleeper::sleep_for(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

void AdvancingSleeper::sleep_for(std::chrono::nanoseconds duration) {
  ++pauses_;
  clock_->advance(duration);
}

namespace {

struct DefaultClock {
  std::mutex mutex;
  std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
};

DefaultClock& default_slot() {
  static DefaultClock slot;
  return slot;
}

}  // namespace

std::shared_ptr<Clock> default_clock() {
  DefaultClock& slot = default_slot();
  std::lock_guard guard(slot.mutex);
  return slot.clock;
}

void set_default_clock(std::shared_ptr<Clock> clock) {
  DefaultClock& slot = default_slot();
  if (!clock) {
    clock = std::make_shared<RealClock>();
  }
  std::lock_guard guard(slot.mutex);
  slot.clock = std::move(clock);
}

}  // namespace torvex::platform::clock
