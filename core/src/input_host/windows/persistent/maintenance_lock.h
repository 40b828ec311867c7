#pragma once
// What the bootstrap and the maintenance program share around every change:
// the elevation they must be started with, and the machine-wide lock that
// keeps two of them from changing files or tasks at once.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/sync/named_mutex.h"

namespace torvex::input_host::persistent {

inline constexpr std::string_view kMaintenanceMutexName = "Global\\TorvexdInputMaintenance";
inline constexpr std::string_view kMaintenanceMutexSddl = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

/// Fails unless this process's token is elevated.
std::expected<void, std::string> verify_bootstrap_elevated();

/// The held lock; released when dropped.
class MaintenanceLock {
 public:
  explicit MaintenanceLock(platform::sync::MutexHandle mutex) : mutex_(std::move(mutex)) {}
  MaintenanceLock(MaintenanceLock&& other) noexcept
      : mutex_(std::move(other.mutex_)), held_(std::exchange(other.held_, false)) {}
  ~MaintenanceLock() { release(); }
  /// ReleaseMutex (a failure is ignored), then the handle is closed.
  void release();

 private:
  platform::sync::MutexHandle mutex_;
  bool held_ = true;
};

/// Opens or creates the mutex, checks its descriptor and waits for it at
/// most 30 s on `clock`.
std::expected<MaintenanceLock, std::string> acquire_maintenance_lock(platform::clock::Clock& clock);

/// Runs `body` with the lock held: the lock's failure, else the body's.
template <typename Body>
std::expected<void, std::string> with_maintenance_lock(platform::clock::Clock& clock, Body&& body) {
  auto lock = acquire_maintenance_lock(clock);
  if (!lock) return std::unexpected(lock.error());
  std::expected<void, std::string> result = body();
  lock->release();
  return result;
}

}  // namespace torvex::input_host::persistent
