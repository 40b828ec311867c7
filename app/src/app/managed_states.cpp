#include "app/src/app/managed_states.h"

namespace torvex::app {

void AppState::stop_mic_monitor() {
  std::optional<MicMonitorHandle> taken;
  {
    std::lock_guard lock(mic_monitor_mutex);
    taken.swap(mic_monitor);
  }
  if (taken) taken->stop->store(true);
}

std::optional<std::string> AuthState::minimum_version() const {
  std::lock_guard lock(mutex_);
  return minimum_version_;
}

void AuthState::set_minimum_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  minimum_version_ = std::move(version);
}

}  // namespace torvex::app
