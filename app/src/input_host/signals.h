#pragma once
// The small synchronisation pieces of the elevated-input client, shared by
// the session task, its launch task and the commands: a cancellation token,
// a one-value or latest-value cell with listeners, and deadlines measured
// on a platform clock. Safe from any thread; listeners run on the thread
// that changed the value, outside the cell's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace torvex::input_host {

using Listener = std::function<void()>;

/// Listeners keyed by id, called outside the owner's lock.
class ListenerSet {
 public:
  std::uint64_t add(Listener listener);
  void remove(std::uint64_t id);
  /// A copy of every listener, to call once the owner's lock is released.
  std::vector<Listener> snapshot() const;

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

/// A flag shared by its copies; cancelling one cancels all.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const;
  bool canceled() const;
  /// Calls `listener` when the token is cancelled (at once if it is).
  std::uint64_t on_cancel(Listener listener) const;
  void remove(std::uint64_t id) const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool canceled = false;  // guarded by mutex
    ListenerSet listeners;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

/// One value, or the latest of several, and whether its sender is gone.
template <typename T>
class Cell {
 public:
  /// Stores `value`; a one-value cell keeps the first.
  void set(T value, bool keep_first = false) {
    std::vector<Listener> wake;
    {
      std::lock_guard lock(mutex_);
      if (keep_first && value_) return;
      value_ = std::move(value);
      wake = listeners_.snapshot();
    }
    cv_.notify_all();
    for (auto& listener : wake) listener();
  }
  /// The sender is gone; waiters without a value give up.
  void close() {
    std::vector<Listener> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake = listeners_.snapshot();
    }
    cv_.notify_all();
    for (auto& listener : wake) listener();
  }
  std::optional<T> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::uint64_t listen(Listener listener) {
    std::lock_guard lock(mutex_);
    return listeners_.add(std::move(listener));
  }
  void unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.remove(id);
  }
  /// Blocks until the cell holds a value or is closed, at most `limit` on
  /// `clock`; whether it got there.
  bool wait_settled(platform::clock::Clock& clock, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, clock.now_steady() + limit,
                            [this] { return closed_ || value_.has_value(); });
  }
  /// Blocks the calling thread until the cell is closed (no deadline: the
  /// closing side always gets there).
  void wait_closed() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  ListenerSet listeners_;   // guarded by mutex_
};

/// The sending side of a cell: dropping it closes the cell.
template <typename T>
class CellSender {
 public:
  explicit CellSender(std::shared_ptr<Cell<T>> cell) : cell_(std::move(cell)) {}
  ~CellSender() {
    if (cell_) cell_->close();
  }
  CellSender(CellSender&&) noexcept = default;
  CellSender& operator=(CellSender&& other) noexcept {
    if (this != &other) {
      if (cell_) cell_->close();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  CellSender(const CellSender&) = delete;
  CellSender& operator=(const CellSender&) = delete;

  Cell<T>& cell() { return *cell_; }
  bool valid() const { return cell_ != nullptr; }
  /// Closes now.
  void reset() { cell_.reset(); }

 private:
  std::shared_ptr<Cell<T>> cell_;
};

/// Deadlines on a platform clock, fired by one thread of their own, so a
/// test's ManualClock decides when a 5 s or 125 s wait ends. Callbacks run
/// on that thread and must only post or set flags.
class DeadlineTimers {
 public:
  explicit DeadlineTimers(std::shared_ptr<platform::clock::Clock> clock);
  ~DeadlineTimers();
  DeadlineTimers(const DeadlineTimers&) = delete;
  DeadlineTimers& operator=(const DeadlineTimers&) = delete;

  platform::clock::Clock& clock() { return *clock_; }
  std::uint64_t arm(platform::clock::SteadyTime deadline, Listener fire);
  std::uint64_t arm_after(std::chrono::nanoseconds delay, Listener fire);
  void cancel(std::uint64_t id);
  /// How many deadlines wait to fire (tests wait for this before they move
  /// the clock).
  std::size_t armed() const;

 private:
  void run();

  std::shared_ptr<platform::clock::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<platform::clock::SteadyTime, std::pair<std::uint64_t, Listener>> due_;
  std::uint64_t next_ = 1;
  bool changed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace torvex::input_host
