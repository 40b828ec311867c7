#pragma once
// The microphones the settings screen offers and the level monitor it runs
// while the user adjusts one: the chosen microphone captured outside any
// recording, its peak level sent as "mic-monitor-level" every 2400 frames,
// raw and after noise suppression. The monitor runs on its own thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/records/events.h"
#include "app/src/records/results_recording.h"
#include "platform/wasapi/wasapi.h"

namespace torvex::app {
struct AppState;
class AppHandle;
}  // namespace torvex::app

namespace torvex::adapters::recording::audio {

/// The active capture endpoints in the system's order; a device whose id
/// cannot be read is left out, one without a readable name is "Microphone".
std::expected<std::vector<records::AudioInputDevice>, platform::wasapi::Error>
list_audio_input_devices();

/// -100 below 1, else 20 log10(peak / 32767) in 32-bit float clamped to -100..0.
float level_dbfs(std::int32_t peak);

using EmitLevel = std::function<void(const records::MicLevel&)>;

/// Captures the microphone (blank id: the default communications one) until
/// `stop`, handing `emit` one level pair per 2400 frames or more.
std::expected<void, platform::wasapi::Error> run_mic_monitor_capture(
    const std::optional<std::string>& device_id, bool noise_suppression,
    const std::atomic<bool>& stop, const EmitLevel& emit);

/// The body of "torvex-mic-monitor": levels go to the interface; a failure
/// is warned "microphone monitor stopped".
void run_mic_monitor_thread(std::optional<std::string> device_id, bool noise_suppression,
                            std::shared_ptr<std::atomic<bool>> stop, app::AppHandle& app);

/// Raises the running monitor's flag, if any, and puts a fresh one in the
/// slot; returns it for the new monitor.
std::shared_ptr<std::atomic<bool>> replace_mic_monitor_stop_flag(app::AppState& state);

}  // namespace torvex::adapters::recording::audio
