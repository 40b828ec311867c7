#pragma once
// Delayed work without a thread per wait: one timer thread sleeps on the
// process clock until the earliest deadline and hands each due task to its
// poster. Waiting work (a paced request sequence) thus holds no worker.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

namespace torvex::platform::clock {

class Timer {
 public:
  using Task = std::function<void()>;
  /// `post` runs due tasks (a worker pool); tasks must not block the timer.
  explicit Timer(std::function<void(Task)> post);
  /// Drops what is not due yet and joins the timer thread.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Posts `task` once the process clock (default_clock()) reaches `when`.
  void post_at(SteadyTime when, Task task);

 private:
  void run();

  std::function<void(Task)> post_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, Task> due_;  // guarded by mutex_
  bool changed_ = false;                 // guarded by mutex_
  bool stopped_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace torvex::platform::clock
