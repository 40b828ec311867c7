/*
 * Serves the settings screen's microphone commands by passing them to the audio adapter. Listing
 * is one direct call whose error is flattened to text. Monitoring first puts a new stop flag into
 * the app state, then hands that flag to a detached thread, so the command returns while the
 * monitor runs.
 */
#include "app/src/commands/recording/mic_commands.h"

#include <utility>

#include "app/src/adapters/recording/audio/mic_monitor.h"
#include "core/src/base/thread.h"

namespace torvex::commands::recording {

namespace audio = adapters::recording::audio;

std::expected<std::vector<records::AudioInputDevice>, std::string> list_microphone_devices() {
  auto devices = audio::list_audio_input_devices();
  if (!devices) return std::unexpected(devices.error().text());
  // Moved because the adapter's expected has another error type, so the list has to be rewrapped.
  return std::move(*devices);
}

std::expected<void, std::string> spawn_mic_monitor(app::AppHandle& app, app::AppState& state,
                                                   std::optional<std::string> device_id,
                                                   std::optional<bool> noise_suppression) {
  // Taken before the spawn because the thread captures the flag by value. `app` is captured by
  // reference and must outlive the detached thread.
  auto stop = audio::replace_mic_monitor_stop_flag(state);
  // It ends at its stop flag; a newer monitor never waits for it.
  return base::spawn_detached(
      "torvex-mic-monitor",
      [&app, device_id = std::move(device_id), suppress = noise_suppression.value_or(true), stop] {
        audio::run_mic_monitor_thread(device_id, suppress, stop, app);
      });
}

void register_mic_commands(dispatch::CommandTable& table) {
  using dispatch::command;
  using dispatch::Mode;
  table.add(command("list_microphones", Mode::Sync, [] { return list_microphone_devices(); }));
  table.add(command(
      "start_mic_monitor", Mode::Sync,
      [](app::AppHandle& app, app::AppState& state, std::optional<std::string>& device_id,
         std::optional<bool>& noise_suppression) {
        return spawn_mic_monitor(app, state, std::move(device_id), noise_suppression);
      },
      dispatch::app_handle(), dispatch::managed<app::AppState>("state"),
      dispatch::optional_arg<std::string>("deviceId"),
      dispatch::optional_arg<bool>("noiseSuppressionEnabled")));
}

}  // namespace torvex::commands::recording
