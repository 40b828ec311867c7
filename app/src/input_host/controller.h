#pragma once
// The desktop's one record of the elevated-input arrangement: which attempt
// is current, the live session, the last quiet failure, the open
// administrator prompt and shutdown. Managed state, shared by the commands,
// the start-up task, the session task and the launches; the state lock is
// held only for field updates and the status emit, never across a wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/input_host/ports.h"
#include "app/src/input_host/signals.h"
#include "app/src/records/results_status.h"

namespace torvex::app {
class AppHandle;
}

namespace torvex::input_host {

/// What a session's teardown publishes: ok or an error text.
using ShutdownResult = std::expected<void, std::string>;

/// The running session as the controller keeps it.
struct SessionHandle {
  CancellationToken token;
  std::shared_ptr<Cell<ShutdownResult>> shutdown;
  std::uint64_t generation = 0;
};

struct ControllerState {
  std::optional<std::string> last_error;
  bool installed = false;
  bool update_required = false;
  bool legacy_tasks = false;
  bool enabled = false;
  bool active = false;
  std::uint64_t generation = 0;
  std::optional<SessionHandle> session;
  bool shutting_down = false;
};

/// An asynchronous lock with one permit: waiters queue and are resumed one
/// by one, holding no thread meanwhile.
class OperationLock {
 public:
  /// Calls `granted` (on whichever thread releases the permit) once the
  /// permit is the caller's.
  void acquire(std::function<void()> granted);
  void release();

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

inline constexpr const char* kSupersededText = "input helper request was canceled or superseded";

class Controller {
 public:
  explicit Controller(std::shared_ptr<platform::clock::Clock> clock, SessionPorts ports,
                      std::function<void(const records::InputHostStatus&)> emit);

  std::uint64_t begin_generation(bool cancel_running);
  std::expected<void, std::string> ensure_current(std::uint64_t generation);
  std::expected<void, std::string> check_request_allowed();
  bool set_session_active(std::uint64_t generation, bool active);
  void set_session_error(std::uint64_t generation, std::string message);
  void shutdown();

  /// The probe's four flags stored; the status with the error and `active`.
  records::InputHostStatus store_probe(const records::InputHostStatus& probe);

  /// Fields under the state lock (sessions and tests).
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

  std::shared_ptr<std::atomic<bool>> install_pending() const { return install_pending_; }
  OperationLock& operation_lock() { return operation_lock_; }
  DeadlineTimers& timers() { return *timers_; }
  const SessionPorts& ports() const { return ports_; }

 private:
  records::InputHostStatus status_locked() const;

  std::shared_ptr<std::atomic<bool>> install_pending_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  ControllerState state_;  // guarded by mutex_
  OperationLock operation_lock_;
  std::unique_ptr<DeadlineTimers> timers_;
  SessionPorts ports_;
  std::function<void(const records::InputHostStatus&)> emit_;
};

/// The controller of `app` (a programming error before start_input_host).
Controller& controller(app::AppHandle& app);

/// Registers the controller with the machine's facilities and starts the
/// start-up task for generation 1; does not wait for it. The shutdown is
/// added to the exit hooks.
void start_input_host(app::AppHandle& app);

/// The same with chosen ports and clock (tests).
void start_input_host(app::AppHandle& app, SessionPorts ports,
                      std::shared_ptr<platform::clock::Clock> clock);

}  // namespace torvex::input_host
