#pragma once
// The time source of every timer and timed wait: a real clock for the
// program and a ManualClock that tests advance by hand, so waits of minutes
// finish at once and in a fixed order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace torvex::platform::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

/// Monotonic time, wall time and waits measured against them. Safe to use
/// from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now_steady() = 0;
  virtual SystemTime now_system() = 0;

  /// Blocks the calling thread until now_steady() reaches `deadline`.
  virtual void sleep_until(SteadyTime deadline) = 0;

  /// Waits on `cv` (with `lock` held on entry and on return) until `pred`
  /// holds or now_steady() reaches `deadline`; returns the last value of
  /// `pred`, as std::condition_variable::wait_until does.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& pred) = 0;

  void sleep_for(std::chrono::nanoseconds duration);
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::nanoseconds duration, const std::function<bool()>& pred);
};

/// The system clocks.
class RealClock final : public Clock {
 public:
  SteadyTime now_steady() override;
  SystemTime now_system() override;
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  SteadyTime deadline, const std::function<bool()>& pred) override;
};

/// A clock that moves only when told. Sleepers and waiters whose deadline is
/// passed by advance() are woken before advance() returns control to them;
/// a waiter's own notifications still wake it as usual.
///
/// advance() must not be called while holding a mutex that a waiter on this
/// clock waits with: the woken waiter needs it to look at the new time.
class ManualClock final : public Clock {
 public:
  /// Starts at an arbitrary steady origin and at `system_start` wall time.
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::hours(24 * 365 * 55)});

  SteadyTime now_steady() override;
  SystemTime now_system() override;
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  SteadyTime deadline, const std::function<bool()>& pred) override;

  /// Moves both steady and wall time forward and wakes the waiters that are due.
  void advance(std::chrono::nanoseconds duration);

  /// Sets the wall time only (a system clock change); steady time stays.
  void set_system(SystemTime time);

  /// Number of threads currently sleeping or waiting on this clock.
  std::size_t waiter_count();

  /// Blocks until at least `count` threads sleep or wait on this clock, so a
  /// test advances time only once its sleepers have taken their deadlines.
  void wait_for_waiters(std::size_t count);

 private:
  struct Waiter {
    std::condition_variable* cv = nullptr;
    std::uint64_t seen_generation = 0;
  };

  std::mutex mutex_;
  std::condition_variable waiters_changed_;
  std::chrono::nanoseconds elapsed_{0};
  SystemTime system_;
  std::uint64_t generation_ = 0;
  std::vector<Waiter*> waiters_;
};

/// Short pauses of polling loops. Separate from Clock so a test can make a
/// pause move a ManualClock instead of waiting: a 5 s deadline polled every
/// millisecond then ends after 5000 pauses and no real time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

/// Sleeps the calling thread.
class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override;
};

/// Advances a ManualClock by each pause instead of sleeping, and counts
/// the pauses.
class AdvancingSleeper final : public Sleeper {
 public:
  explicit AdvancingSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  void sleep_for(std::chrono::nanoseconds duration) override;
  std::uint64_t pauses() const { return pauses_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::uint64_t pauses_ = 0;
};

/// The process-wide clock: a RealClock unless a test installed another.
std::shared_ptr<Clock> default_clock();

/// Installs `clock` as the process-wide clock; nullptr restores the real one.
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace torvex::platform::clock
