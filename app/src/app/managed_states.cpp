/*
 * Stops the microphone monitor by emptying its slot under the lock, then raising its flag.
 */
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

}  // namespace torvex::app
