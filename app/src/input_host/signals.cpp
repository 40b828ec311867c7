/*
 * Listeners are copied while the owner's lock is held and called after it is released, so a
 * callback may use the same object again without deadlock. Deadlines follow the same pattern:
 * arming or cancelling edits a time-ordered map and wakes one thread, which removes a due entry,
 * unlocks and then calls it.
 */
#include "app/src/input_host/signals.h"

#include <algorithm>
#include <vector>

namespace torvex::input_host {

std::uint64_t ListenerSet::add(Listener listener) {
  const auto id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// A snapshot taken earlier still holds the listener, so it may run once more after removal.
void ListenerSet::remove(std::uint64_t id) { listeners_.erase(id); }

std::vector<Listener> ListenerSet::snapshot() const {
  std::vector<Listener> copy;
  copy.reserve(listeners_.size());
  for (const auto& [id, listener] : listeners_) copy.push_back(listener);
  return copy;
}

void CancellationToken::cancel() const {
  std::vector<Listener> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->canceled) return;
    // Flag and snapshot share one lock, so a concurrent on_cancel either lands in the snapshot or
    // sees the flag.
    state_->canceled = true;
    wake = state_->listeners.snapshot();
  }
  for (auto& listener : wake) listener();
}

bool CancellationToken::canceled() const {
  std::lock_guard lock(state_->mutex);
  return state_->canceled;
}

std::uint64_t CancellationToken::on_cancel(Listener listener) const {
  std::unique_lock lock(state_->mutex);
  const auto id = state_->listeners.add(listener);
  if (state_->canceled) {
    lock.unlock();
    listener();
  }
  return id;
}

void CancellationToken::remove(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->listeners.remove(id);
}

DeadlineTimers::DeadlineTimers(std::shared_ptr<platform::clock::Clock> clock)
    : clock_(std::move(clock)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

DeadlineTimers::~DeadlineTimers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t DeadlineTimers::arm(platform::clock::SteadyTime deadline, Listener fire) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    due_.emplace(deadline, std::make_pair(id, std::move(fire)));
    changed_ = true;
  }
  cv_.notify_all();
  return id;
}

std::uint64_t DeadlineTimers::arm_after(std::chrono::nanoseconds delay, Listener fire) {
  return arm(clock_->now_steady() + delay, std::move(fire));
}

void DeadlineTimers::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(due_.begin(), due_.end(),
                              [id](const auto& entry) { return entry.second.first == id; });
    // Not found means already fired or firing now; cancel does not wait for a running callback.
    if (found == due_.end()) return;
    due_.erase(found);
    changed_ = true;
  }
  cv_.notify_all();
}

std::size_t DeadlineTimers::armed() const {
  std::lock_guard lock(mutex_);
  return due_.size();
}

void DeadlineTimers::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = clock_->now_steady();
    if (!due_.empty() && due_.begin()->first <= now) {
      auto fire = std::move(due_.begin()->second.second);
      due_.erase(due_.begin());
      lock.unlock();
      fire();
      lock.lock();
      // Starts over because the map may have changed while unlocked.
      continue;
    }
    // With nothing armed the wait is long but finite: a real clock's
    // wait_until cannot take the largest time point.
    const auto until = due_.empty() ? now + std::chrono::hours(1) : due_.begin()->first;
    // Cleared under the lock that the wait releases, so a later change still wakes it.
    changed_ = false;
    clock_->wait_until(lock, cv_, until, [this] { return changed_ || stop_; });
  }
}

}  // namespace torvex::input_host
