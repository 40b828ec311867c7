#pragma once
// A named lock around a value that remembers a holder that failed: once a
// holder leaves by an exception, the value may be half-updated, so every
// later locker gets "<name> lock poisoned" instead of the value.

#include <cxxabi.h>
#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace torvex::base {

/// "<name> lock poisoned".
std::string poisoned_text(std::string_view name);

/// Owns a T; any thread may lock it. Not movable: guards point at it.
template <class T>
class PoisonLock {
 public:
  /// Holds the lock and gives access to the value. A guard destroyed while
  /// an exception unwinds through its holder poisons the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    /// The held mutex, for waits on a condition variable. After a wait the
    /// lock may have been poisoned by another holder: check is_poisoned().
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    friend class PoisonLock;
    Guard(PoisonLock* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonLock(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  /// Blocks until the lock is free; the poisoned text (with the lock released)
  /// when a former holder failed.
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) {
      return std::unexpected(poisoned_text(name_));
    }
    return Guard(this, std::move(held));
  }

  /// Runs fn(T&) under the lock. An exception from fn poisons the lock and
  /// comes back as the poisoned text instead of propagating.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    using R = std::invoke_result_t<F, T&>;
    auto guard = lock();
    if (!guard) {
      return std::unexpected(std::move(guard.error()));
    }
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(fn), **guard);
        return {};
      } else {
        return std::invoke(std::forward<F>(fn), **guard);
      }
    } catch (abi::__forced_unwind&) {
      // Thread cancellation must keep unwinding; the guard poisons on the way.
      throw;
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(poisoned_text(name_));
    }
  }

  bool is_poisoned() const { return poisoned_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace torvex::base
