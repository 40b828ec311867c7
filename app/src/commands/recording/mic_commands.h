#pragma once
// The microphone commands of the settings screen: list_microphones and
// start_mic_monitor (stop_mic_monitor is a core command). Run on the main
// thread; the monitor continues on a thread of its own.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/results_recording.h"

namespace torvex::commands::recording {

/// The active microphones, or the Windows error's text.
std::expected<std::vector<records::AudioInputDevice>, std::string> list_microphone_devices();

/// Stops a running monitor and starts "torvex-mic-monitor" on `device_id`
/// (absent: the default microphone) with noise suppression unless switched
/// off; the thread creation's error text otherwise.
std::expected<void, std::string> spawn_mic_monitor(app::AppHandle& app, app::AppState& state,
                                                   std::optional<std::string> device_id,
                                                   std::optional<bool> noise_suppression);

void register_mic_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::recording
