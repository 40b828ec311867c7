#include "app/src/input_host/controller.h"

#include <utility>

#include "app/src/app/app_handle.h"
#include "app/src/commands/recording/needs_admin.h"

namespace torvex::input_host {

void OperationLock::acquire(std::function<void()> granted) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  granted();
}

void OperationLock::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

Controller::Controller(std::shared_ptr<platform::clock::Clock> clock, SessionPorts ports,
                       std::function<void(const records::InputHostStatus&)> emit)
    : timers_(std::make_unique<DeadlineTimers>(std::move(clock))),
      ports_(std::move(ports)),
      emit_(std::move(emit)) {}

std::uint64_t Controller::begin_generation(bool cancel_running) {
  std::lock_guard lock(mutex_);
  state_.generation += 1;
  state_.last_error.reset();
  if (cancel_running && state_.session) state_.session->token.cancel();
  return state_.generation;
}

std::expected<void, std::string> Controller::ensure_current(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (state_.shutting_down || state_.generation != generation) {
    return std::unexpected(std::string(kSupersededText));
  }
  return {};
}

std::expected<void, std::string> Controller::check_request_allowed() {
  {
    std::lock_guard lock(mutex_);
    if (state_.shutting_down) return std::unexpected(std::string("Torvexd is shutting down"));
  }
  if (install_pending_->load()) {
    return std::unexpected(std::string(
        "helper installation is still pending; finish or cancel its administrator prompt first"));
  }
  if (ports_.is_elevated && ports_.is_elevated()) {
    return std::unexpected(
        std::string("restart Torvexd normally before using admin-game hotkey support; only the "
                    "collector should be elevated"));
  }
  return {};
}

records::InputHostStatus Controller::status_locked() const {
  records::InputHostStatus status;
  status.installed = state_.installed;
  status.update_required = state_.update_required;
  status.legacy_tasks = state_.legacy_tasks;
  status.enabled = state_.enabled;
  status.active = state_.active;
  status.error = state_.last_error;
  return status;
}

bool Controller::set_session_active(std::uint64_t generation, bool active) {
  std::lock_guard lock(mutex_);
  if (!state_.session || state_.session->generation != generation) return false;
  if (active) {
    if (state_.session->token.canceled() || state_.shutting_down) return false;
    state_.active = true;
    state_.last_error.reset();
  } else {
    state_.active = false;
  }
  // The one writer of the process-wide flag, always together with `active`.
  commands::recording::elevated_session_active().store(active);
  if (emit_) emit_(status_locked());
  return true;
}

void Controller::set_session_error(std::uint64_t generation, std::string message) {
  std::lock_guard lock(mutex_);
  if (state_.shutting_down || state_.generation != generation) return;
  state_.last_error = std::move(message);
  if (emit_) emit_(status_locked());
}

void Controller::shutdown() {
  std::lock_guard lock(mutex_);
  state_.shutting_down = true;
  if (state_.session) state_.session->token.cancel();
  state_.active = false;
  commands::recording::elevated_session_active().store(false);
}

records::InputHostStatus Controller::store_probe(const records::InputHostStatus& probe) {
  std::lock_guard lock(mutex_);
  state_.installed = probe.installed;
  state_.update_required = probe.update_required;
  state_.legacy_tasks = probe.legacy_tasks;
  state_.enabled = probe.enabled;
  return status_locked();
}

Controller& controller(app::AppHandle& app) {
  auto* found = app.states().state<Controller>();
  if (found == nullptr) std::abort();  // looked up before start-up registered it
  return *found;
}

}  // namespace torvex::input_host
