/*
 * Holds tasks sorted by deadline and lets one thread pass each to the poster once the process
 * clock reaches its time. post_at() and the destructor change state under the mutex and then
 * notify, which makes run() look at everything again.
 */
#include "platform/clock/timer.h"

#include <utility>
#include <vector>

namespace torvex::platform::clock {

Timer::Timer(std::function<void(Task)> post) : post_(std::move(post)) {
  thread_ = std::thread([this] { run(); });
}

Timer::~Timer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::post_at(SteadyTime when, Task task) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(when, std::move(task));
    changed_ = true;
  }
  cv_.notify_all();
}

void Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // The clock is read afresh each round: a test may install another.
    auto clock = default_clock();
    // Cleared before due_ is read under the same lock, so a later insertion ends the wait and an
    // earlier deadline is noticed.
    changed_ = false;
    if (due_.empty()) {
      cv_.wait(lock, [this] { return stopped_ || changed_; });
      continue;
    }
    const SteadyTime first = due_.begin()->first;
    if (clock->now_steady() < first) {
      clock->wait_until(lock, cv_, first, [this] { return stopped_ || changed_; });
      continue;
    }
    std::vector<Task> ready;
    const SteadyTime now = clock->now_steady();
    while (!due_.empty() && due_.begin()->first <= now) {
      // Tasks with equal deadlines keep the order in which they were added.
      ready.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    // Posting happens unlocked, so a task run directly by the poster can call post_at() without
    // deadlock.
    lock.unlock();
    for (auto& task : ready) post_(std::move(task));
    lock.lock();
  }
}

}  // namespace torvex::platform::clock
