/*
 * Passes the lock along through a shared_ptr whose deleter is the release. A call to acquire runs
 * its waiter at once or queues it, and release starts the front waiter with a new holder. Waiters
 * run outside the mutex, because they may acquire again or drop their holder, and both lock it.
 */
#include "app/src/auth/async_lock.h"

namespace torvex::auth {

AsyncLock::Holder AsyncLock::make_holder(const std::shared_ptr<State>& state) {
  // The deleter captures the state, so a holder stays valid even if the AsyncLock goes first.
  return Holder(static_cast<void*>(state.get()), [state](void*) { release(state); });
}

void AsyncLock::release(const std::shared_ptr<State>& state) {
  Waiter next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      state->held = false;
      return;
    }
    // The lock passes straight to the next waiter; it never looks free.
    next = std::move(state->waiters.front());
    state->waiters.pop_front();
  }
  auto run = [state, next = std::move(next)] { next(make_holder(state)); };
  if (state->post) {
    state->post(std::move(run));
  } else {
    run();
  }
}

void AsyncLock::acquire(Waiter waiter) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->held) {
      state_->waiters.push_back(std::move(waiter));
      return;
    }
    state_->held = true;
  }
  waiter(make_holder(state_));
}

bool AsyncLock::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

}  // namespace torvex::auth
