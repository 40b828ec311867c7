/*
 * Lists the capture devices and measures the live level of one of them. The monitor thread runs
 * the capture, which passes each packet through peak measurement and optional noise suppression,
 * and sends the levels on as interface events. A shared stop flag ends it. Replacing that flag
 * under the state's mutex is how one monitor gives way to the next.
 */
#include "app/src/adapters/recording/audio/mic_monitor.h"

#include <algorithm>
#include <cmath>

#include "app/src/adapters/recording/audio/noise_suppressor.h"
#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "app/src/adapters/recording/audio/wasapi_capture.h"
#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/events/frontend_events.h"
#include "core/src/log/log.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wasapi = platform::wasapi;
using wasapi::Error;

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::audio::monitor";
constexpr std::uint32_t kReportFrames = 2400;

/// A call that succeeded without an object fails with code 0.
template <class T>
std::expected<T, Error> present(std::expected<T, Error> object) {
  if (object && !*object) return std::unexpected(Error{0});
  return object;
}

}  // namespace

std::expected<std::vector<records::AudioInputDevice>, Error> list_audio_input_devices() {
  if (auto com = wasapi::co_initialize_ex(); !com) return std::unexpected(com.error());
  // The work sits in a lambda so that every return, early or not, reaches co_uninitialize, and so
  // that the device objects are released before it runs.
  auto list = [&]() -> std::expected<std::vector<records::AudioInputDevice>, Error> {
    auto enumerator = present(wasapi::create_device_enumerator());
    if (!enumerator) return std::unexpected(enumerator.error());
    std::optional<std::u16string> default_id;
    // Finding the default device is optional: if it fails, the list is still built and no entry is
    // marked as default.
    if (auto device = (*enumerator)
                          ->get_default_audio_endpoint(wasapi::DataFlow::Capture,
                                                       wasapi::Role::Communications);
        device && *device) {
      if (auto id = (*device)->get_id()) default_id = std::move(*id);
    }
    auto collection =
        (*enumerator)->enum_audio_endpoints(wasapi::DataFlow::Capture, wasapi::kDeviceStateActive);
    if (!collection) return std::unexpected(collection.error());
    auto count = collection->get_count();
    if (!count) return std::unexpected(count.error());
    std::vector<records::AudioInputDevice> devices;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto device = present(collection->item(i));
      // A device that can't be fetched fails the whole list, unlike one whose id can't be read,
      // which is skipped.
      if (!device) return std::unexpected(device.error());
      auto id = (*device)->get_id();
      if (!id) continue;
      std::string name = "Microphone";
      if (auto store = (*device)->open_property_store()) {
        if (auto value = store->friendly_name()) {
          if (const auto* text = std::get_if<std::u16string>(&*value)) {
            name = platform::win32::from_wide(*text);
          }
        }
      }
      devices.push_back({platform::win32::from_wide(*id), std::move(name),
                         default_id.has_value() && *default_id == *id});
    }
    return devices;
  }();
  wasapi::co_uninitialize();
  return list;
}

// A peak of 3277 gives about -20 and a peak of 1 about -90.3. 32768, the magnitude of the lowest
// 16-bit sample, would come out just above 0 and is clamped.
float level_dbfs(std::int32_t peak) {
  if (peak < 1) return -100.0f;
  const float db = 20.0f * std::log10(static_cast<float>(peak) / 32767.0f);
  return std::clamp(db, -100.0f, 0.0f);
}

std::expected<void, Error> run_mic_monitor_capture(const std::optional<std::string>& device_id,
                                                   bool noise_suppression,
                                                   const std::atomic<bool>& stop,
                                                   const EmitLevel& emit) {
  const MicrophoneCapture spec{device_id, false, 0, 0, noise_suppression};
  return run_endpoint_stream(spec, [&](wasapi::CaptureClient& capture, wasapi::Event& event,
                                       const CaptureFormat& format) {
    // Created once per stream, outside the packet handler, so the suppressor keeps its state from
    // packet to packet.
    std::unique_ptr<NoiseSuppressor> suppressor;
    if (noise_suppression) suppressor = std::make_unique<NoiseSuppressor>(make_speex_network());
    std::int32_t raw_peak = 0;
    std::int32_t processed_peak = 0;
    std::uint32_t frames = 0;
    return pump_packets(capture, event, format.block_align, stop, true, [&](CapturedPacket packet) {
      // The raw peak must be taken first, because denoise_chunk changes the samples in place.
      // Without a suppressor both peaks are equal.
      raw_peak = std::max(raw_peak, peak_abs(packet.pcm));
      if (suppressor) suppressor->denoise_chunk(packet.pcm);
      processed_peak = std::max(processed_peak, peak_abs(packet.pcm));
      frames += packet.frames;
      // Reports fall on packet boundaries: packets of 480 frames report after five, packets of
      // 1000 after three. The excess is not carried over, as the count restarts at zero.
      if (frames >= kReportFrames) {
        emit(records::MicLevel{level_dbfs(raw_peak), level_dbfs(processed_peak)});
        raw_peak = processed_peak = 0;
        frames = 0;
      }
    });
  });
}

// The thread owns its device id and a share of the stop flag, but app is a reference and must
// outlive it.
void run_mic_monitor_thread(std::optional<std::string> device_id, bool noise_suppression,
                            std::shared_ptr<std::atomic<bool>> stop, app::AppHandle& app) {
  auto emit = [&app](const records::MicLevel& level) {
    // While there is no event sink, levels are dropped and the capture goes on.
    if (auto* events = app.events()) {
      events->emit(records::event_name(records::Event::MicMonitorLevel), level);
    }
  };
  if (auto done = run_mic_monitor_capture(device_id, noise_suppression, *stop, emit); !done) {
    TORVEX_WARN(kTarget, "microphone monitor stopped", log::display("error", done.error().text()));
  }
}

// The old flag is raised before the slot is overwritten, and the old thread's own share keeps it
// alive. Nothing here waits for that thread, so the old and new monitors may overlap briefly.
std::shared_ptr<std::atomic<bool>> replace_mic_monitor_stop_flag(app::AppState& state) {
  std::lock_guard lock(state.mic_monitor_mutex);
  if (state.mic_monitor) state.mic_monitor->stop->store(true);
  state.mic_monitor = app::MicMonitorHandle{};
  return state.mic_monitor->stop;
}

}  // namespace torvex::adapters::recording::audio
