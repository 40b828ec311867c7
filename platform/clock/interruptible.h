#pragma once
// Timed waits that shutdown can cut short: a task sleeping on a worker must
// not hold up the join of its pool at exit.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock/clock.h"

namespace torvex::platform::clock {

class Interruptible {
 public:
  /// Waits `duration` on `clock`; false when `stop` came first (or before).
  bool sleep_for(Clock& clock, std::chrono::nanoseconds duration);
  /// Ends every wait, now and later.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace torvex::platform::clock
