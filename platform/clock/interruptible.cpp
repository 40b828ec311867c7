/*
 * Lets stop() cut a timed wait short through a flag that, once set, stays set.
 */
#include "platform/clock/interruptible.h"

namespace torvex::platform::clock {

bool Interruptible::sleep_for(Clock& clock, std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  const auto deadline = clock.now_steady() + duration;
  // With the flag already set, this returns without waiting.
  clock.wait_until(lock, cv_, deadline, [this] { return stopped_; });
  return !stopped_;
}

void Interruptible::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace torvex::platform::clock
