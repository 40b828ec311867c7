#pragma once
// Coroutine waits of the elevated-input client on the runtime's io_context.
// Every wait is a loop: look at the sources in a fixed order, then sleep
// until one of them calls Wakeup::notify. Private to input_host sources
// (Asio stays out of shared headers).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/src/app/app_handle.h"
#include "app/src/input_host/signals.h"

namespace torvex::input_host {

namespace net = boost::asio;

/// Resumes one waiting coroutine; a notify while nobody waits is kept for
/// the next wait. Shared with every source that may wake it.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  void notify() {
    std::optional<net::any_completion_handler<void()>> handler;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        pending_ = true;
        return;
      }
      handler.swap(waiter_);
    }
    net::post(executor_, [h = std::move(*handler)]() mutable { std::move(h)(); });
  }

  net::awaitable<void> wait() {
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            auto executor = net::get_associated_executor(handler);
            net::post(executor, std::move(handler));
            return;
          }
          executor_ = net::get_associated_executor(handler);
          waiter_.emplace(std::move(handler));
        },
        net::use_awaitable);
    std::lock_guard lock(mutex_);
    pending_ = false;
  }

  /// A listener that wakes this waiter for as long as it lives.
  Listener notifier() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->notify();
    };
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::optional<net::any_completion_handler<void()>> waiter_;
  net::any_io_executor executor_;  // the waiter's, set with it
};

/// A deadline armed for a wait's life.
class ScopedDeadline {
 public:
  ScopedDeadline(DeadlineTimers& timers, std::chrono::nanoseconds after, Wakeup& wake)
      : timers_(timers), fired_(std::make_shared<std::atomic<bool>>(false)) {
    id_ = timers_.arm_after(after, [fired = fired_, notify = wake.notifier()] {
      fired->store(true);
      notify();
    });
  }
  ~ScopedDeadline() { timers_.cancel(id_); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  bool passed() const { return fired_->load(); }

 private:
  DeadlineTimers& timers_;
  std::shared_ptr<std::atomic<bool>> fired_;
  std::uint64_t id_ = 0;
};

/// A cell listened to for a wait's life.
template <typename T>
class ScopedListen {
 public:
  ScopedListen(std::shared_ptr<Cell<T>> cell, Wakeup& wake) : cell_(std::move(cell)) {
    id_ = cell_->listen(wake.notifier());
  }
  ~ScopedListen() { cell_->unlisten(id_); }
  ScopedListen(const ScopedListen&) = delete;
  ScopedListen& operator=(const ScopedListen&) = delete;

 private:
  std::shared_ptr<Cell<T>> cell_;
  std::uint64_t id_ = 0;
};

/// A token listened to for a wait's life.
class ScopedCancelListen {
 public:
  ScopedCancelListen(const CancellationToken& token, Wakeup& wake) : token_(token) {
    id_ = token_.on_cancel(wake.notifier());
  }
  ~ScopedCancelListen() { token_.remove(id_); }
  ScopedCancelListen(const ScopedCancelListen&) = delete;
  ScopedCancelListen& operator=(const ScopedCancelListen&) = delete;

 private:
  CancellationToken token_;
  std::uint64_t id_ = 0;
};

using TaskResult = std::expected<void, std::string>;

/// The text of a blocking task that ended by an exception.
inline std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed";
  }
}

/// Starts `work` on the blocking pool; its result lands in the returned
/// cell, which closes without a value when the task never ran.
template <typename T>
std::shared_ptr<Cell<std::expected<T, std::string>>> start_blocking(
    const app::AppHandle& app, std::function<std::expected<T, std::string>()> work) {
  using R = std::expected<T, std::string>;
  auto cell = std::make_shared<Cell<R>>();
  auto sender = std::make_shared<CellSender<R>>(cell);
  app.spawn_blocking([sender, work = std::move(work)]() mutable {
    try {
      sender->cell().set(work());
    } catch (...) {
      sender->cell().set(std::unexpected(task_failure_text(std::current_exception())));
    }
    sender->reset();
  });
  return cell;
}

/// Waits for a cell's value, at most `limit` when one is given. Empty when
/// the limit passed; the closed-without-value text otherwise.
template <typename T>
net::awaitable<std::optional<std::expected<T, std::string>>> await_cell(
    std::shared_ptr<Cell<std::expected<T, std::string>>> cell, DeadlineTimers& timers,
    std::optional<std::chrono::nanoseconds> limit, std::string closed_text) {
  auto wake = std::make_shared<Wakeup>();
  ScopedListen<std::expected<T, std::string>> listen(cell, *wake);
  std::optional<ScopedDeadline> deadline;
  if (limit) deadline.emplace(timers, *limit, *wake);
  for (;;) {
    if (auto value = cell->value()) co_return std::move(*value);
    if (cell->closed()) co_return std::unexpected(closed_text);
    if (deadline && deadline->passed()) co_return std::nullopt;
    co_await wake->wait();
  }
}

}  // namespace torvex::input_host
