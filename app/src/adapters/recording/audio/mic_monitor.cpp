#include "app/src/adapters/recording/audio/mic_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/src/adapters/recording/audio/noise_suppressor.h"
#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "app/src/adapters/recording/audio/wasapi_capture.h"
#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/events/frontend_events.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wasapi = platform::wasapi;
using wasapi::Error;

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::audio::monitor";
constexpr std::uint32_t kReportFrames = 2400;

template <class T>
std::expected<T, Error> present(std::expected<T, Error> object) {
  if (object && !*object) return std::unexpected(Error{0});
  return object;
}

}  // namespace

std::expected<std::vector<records::AudioInputDevice>, Error> list_audio_input_devices() {
  if (auto com = wasapi::co_initialize_ex(); !com) return std::unexpected(com.error());
  auto list = [&]() -> std::expected<std::vector<records::AudioInputDevice>, Error> {
    auto enumerator = present(wasapi::create_device_enumerator());
    if (!enumerator) return std::unexpected(enumerator.error());
    std::optional<std::u16string> default_id;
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

float level_dbfs(std::int32_t peak) {
  if (peak < 1) return -100.0f;
  const float db = 20.0f * std::log10(static_cast<float>(peak) / 32767.0f);
  return std::clamp(db, -100.0f, 0.0f);
}

std::expected<void, Error> run_mic_monitor_capture(const std::optional<std::string>& device_id,
                                                   bool noise_suppression,
                                                   const std::atomic<bool>& stop,
                                                   const EmitLevel& emit) {
  if (auto com = wasapi::co_initialize_ex(); !com) return std::unexpected(com.error());
  auto run = [&]() -> std::expected<void, Error> {
    auto enumerator = present(wasapi::create_device_enumerator());
    if (!enumerator) return std::unexpected(enumerator.error());
    std::expected<std::shared_ptr<wasapi::Device>, Error> device;
    if (device_id && !base::trim_whitespace(*device_id).empty()) {
      auto wide = platform::win32::to_wide_nul(*device_id);
      wide.pop_back();
      device = present((*enumerator)->get_device(wide));
    } else {
      device = present((*enumerator)
                           ->get_default_audio_endpoint(wasapi::DataFlow::Capture,
                                                        wasapi::Role::Communications));
    }
    if (!device) return std::unexpected(device.error());
    auto client = present((*device)->activate_audio_client());
    if (!client) return std::unexpected(client.error());
    const MicrophoneCapture spec{device_id, false, 0, 0, noise_suppression};
    auto format = negotiate_capture_format(**client, spec);
    if (!format) return std::unexpected(format.error());
    auto event = wasapi::create_event();
    if (!event) return std::unexpected(event.error());
    auto looped = [&]() -> std::expected<void, Error> {
      if (auto set = (*client)->set_event_handle(*event); !set) {
        return std::unexpected(set.error());
      }
      auto capture = present((*client)->get_capture_client());
      if (!capture) return std::unexpected(capture.error());
      if (auto started = (*client)->start(); !started) return std::unexpected(started.error());

      std::unique_ptr<NoiseSuppressor> suppressor;
      if (noise_suppression) suppressor = std::make_unique<NoiseSuppressor>(make_speex_network());
      std::int32_t raw_peak = 0;
      std::int32_t processed_peak = 0;
      std::uint32_t frames = 0;
      auto loop = [&]() -> std::expected<void, Error> {
        while (!stop.load()) {
          auto pending = (*capture)->get_next_packet_size();
          if (!pending) return std::unexpected(pending.error());
          if (*pending == 0) {
            (void)event->wait(std::chrono::milliseconds(200));
            continue;
          }
          while (*pending != 0) {
            auto buffer = (*capture)->get_buffer();
            if (!buffer) return std::unexpected(buffer.error());
            const bool silent =
                (buffer->flags & wasapi::kBufferFlagsSilent) != 0 || buffer->data == nullptr;
            const std::size_t bytes =
                static_cast<std::size_t>(buffer->frames) * format->block_align;
            std::vector<std::uint8_t> floats =
                silent ? std::vector<std::uint8_t>(bytes, 0)
                       : std::vector<std::uint8_t>(buffer->data, buffer->data + bytes);
            if (auto released = (*capture)->release_buffer(buffer->frames); !released) {
              return std::unexpected(released.error());
            }
            auto pcm = f32_to_i16_pcm(floats);
            raw_peak = std::max(raw_peak, peak_abs(pcm));
            if (suppressor) suppressor->denoise_chunk(pcm);
            processed_peak = std::max(processed_peak, peak_abs(pcm));
            frames += buffer->frames;
            if (frames >= kReportFrames) {
              emit(records::MicLevel{level_dbfs(raw_peak), level_dbfs(processed_peak)});
              raw_peak = processed_peak = 0;
              frames = 0;
            }
            pending = (*capture)->get_next_packet_size();
            if (!pending) return std::unexpected(pending.error());
          }
        }
        return {};
      }();
      (void)(*client)->stop();
      return loop;
    }();
    (void)wasapi::close_event(*event);
    return looped;
  }();
  wasapi::co_uninitialize();
  return run;
}

void run_mic_monitor_thread(std::optional<std::string> device_id, bool noise_suppression,
                            std::shared_ptr<std::atomic<bool>> stop, app::AppHandle& app) {
  auto emit = [&app](const records::MicLevel& level) {
    if (auto* events = app.events()) {
      events->emit(records::event_name(records::Event::MicMonitorLevel), level);
    }
  };
  if (auto done = run_mic_monitor_capture(device_id, noise_suppression, *stop, emit); !done) {
    TORVEX_WARN(kTarget, "microphone monitor stopped", log::display("error", done.error().text()));
  }
}

std::shared_ptr<std::atomic<bool>> replace_mic_monitor_stop_flag(app::AppState& state) {
  std::lock_guard lock(state.mic_monitor_mutex);
  if (state.mic_monitor) state.mic_monitor->stop->store(true);
  state.mic_monitor = app::MicMonitorHandle{};
  return state.mic_monitor->stop;
}

}  // namespace torvex::adapters::recording::audio
