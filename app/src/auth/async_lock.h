#pragma once
// A lock with one holder that is kept across asynchronous steps: a waiter
// leaves a continuation in the queue and returns, so no worker blocks while
// the holder's request is on the network. Thread-safe.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace torvex::auth {

class AsyncLock {
 public:
  /// Held while any copy lives; the last copy going away lets the next
  /// waiter in.
  using Holder = std::shared_ptr<void>;
  using Waiter = std::function<void(Holder)>;
  using Post = std::function<void(std::function<void()>)>;

  /// `post` runs a waiter whose turn came on release (null: on the releasing
  /// thread).
  explicit AsyncLock(Post post) : state_(std::make_shared<State>(std::move(post))) {}

  /// Runs `waiter` at once on this thread when the lock is free, else later
  /// in arrival order.
  void acquire(Waiter waiter);

  bool held() const;

 private:
  struct State {
    explicit State(Post p) : post(std::move(p)) {}
    Post post;
    std::mutex mutex;
    bool held = false;           // guarded by mutex
    std::deque<Waiter> waiters;  // guarded by mutex
  };
  static Holder make_holder(const std::shared_ptr<State>& state);
  static void release(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace torvex::auth
