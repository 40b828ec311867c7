/*
 * Records one audio source through WASAPI on the calling thread until the stop flag is set or a
 * call fails. Each capture enters COM, gets and initializes an audio client for an endpoint or a
 * process, and passes it to stream_and_run, which starts the stream and calls the given loop.
 * There pump_packets fetches each packet, converts it to 16-bit PCM and gives the device buffer
 * back; the sink in capture_loop then gates, denoises and stamps the packet and pushes it to the
 * store. Errors return through std::expected, and a null object from a successful call becomes
 * Error{0}.
 */
#include "app/src/adapters/recording/audio/wasapi_capture.h"

#include <chrono>
#include <memory>
#include <vector>

#include "app/src/adapters/recording/audio/capture_stats.h"
#include "app/src/adapters/recording/audio/noise_gate.h"
#include "app/src/adapters/recording/audio/noise_suppressor.h"
#include "app/src/adapters/recording/audio/packet_stamp.h"
#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "core/src/base/recorder_clock.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wasapi = platform::wasapi;
using wasapi::Error;

constexpr std::string_view kWasapiCaptureTarget =
    "torvex_desktop_lib::adapters::recording::audio::capture";
// Event callback mode needs an event handle set before start. AutoConvertPcm lets the audio engine
// convert between the device's own mix format and the fixed 48 kHz stereo float requested below.
constexpr std::uint32_t kBaseFlags = wasapi::kStreamFlagsEventCallback |
                                     wasapi::kStreamFlagsSrcDefaultQuality |
                                     wasapi::kStreamFlagsAutoConvertPcm;
// Also roughly the longest time that a stop request goes unnoticed while no packet arrives.
constexpr auto kIdleWait = std::chrono::milliseconds(200);

/// COM for the calling thread, given back when the capture ends.
class ComScope {
 public:
  // The constructor is private, so a ComScope is made only after a successful initialize; a failed
  // one must not be balanced by co_uninitialize.
  static std::expected<ComScope, Error> enter() {
    if (auto r = wasapi::co_initialize_ex(); !r) return std::unexpected(r.error());
    return ComScope();
  }
  // The object is moved into the returned expected; clearing the source keeps COM from being given
  // back twice.
  ComScope(ComScope&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ComScope& operator=(ComScope&&) = delete;
  ~ComScope() {
    if (active_) wasapi::co_uninitialize();
  }

 private:
  ComScope() = default;
  bool active_ = true;
};

/// What the loop does with the packets of one source.
struct LoopSource {
  SourceName name;
  std::int16_t gain_centibels = 0;
  MicNoiseGate gate = MicNoiseGate::disabled();
  std::unique_ptr<NoiseSuppressor> suppressor;
  /// Endpoints drain every pending packet per wake; process loopback reads
  /// one and looks at the stop flag again.
  bool drain_all = true;
};

std::expected<void, Error> capture_loop(wasapi::CaptureClient& capture, wasapi::Event& event,
                                        std::uint16_t block_align, LoopSource& source,
                                        AudioChunkStore& store, const std::atomic<bool>& stop) {
  auto clock = platform::clock::default_clock();
  CaptureSourceStats stats(source.name.id, source.name.label, *clock);
  // Carries state from packet to packet, so there is one per capture, and packets must be stamped
  // once each, in order.
  PacketTimeline timeline;
  auto result =
      pump_packets(capture, event, block_align, stop, source.drain_all, [&](CapturedPacket packet) {
        // Four bytes are one stereo 16-bit frame, so the gate is not given an empty packet.
        if (packet.pcm.size() >= 4) source.gate.process(packet.pcm);
        // Looks at the samples after the gate, so a packet with no sound left in it skips the
        // denoiser.
        if (source.suppressor && has_sound(packet.pcm))
          source.suppressor->denoise_chunk(packet.pcm);
        const auto stamp = stamp_packet(timeline, packet.qpc_position, packet.flags, packet.frames,
                                        [] { return base::qpc_now_100ns(); });
        // Silent packets are pushed as well, as zeros. The PCM is moved away here; the code below
        // reads just the flags.
        const bool dropped =
            push_audio_chunk(store, std::move(packet.pcm), stamp.start, source.gain_centibels,
                             source.name.id, source.name.label);
        CaptureSourceStats::bump(stats.packets);
        if (packet.silent) CaptureSourceStats::bump(stats.silent_packets);
        if ((packet.flags & wasapi::kBufferFlagsTimestampError) != 0) {
          CaptureSourceStats::bump(stats.timestamp_errors);
        }
        if ((packet.flags & wasapi::kBufferFlagsDataDiscontinuity) != 0) {
          CaptureSourceStats::bump(stats.discontinuities);
        }
        if (stamp.code != 0) CaptureSourceStats::bump(stats.repaired_timestamps);
        if (dropped) CaptureSourceStats::bump(stats.queue_drops);
        stats.report_if_due();
      });
  stats.report_final();
  return result;
}

/// Event, capture client and start of an initialized client, then the loop
/// and the tear-down whose failures are ignored.
std::expected<void, Error> stream_and_run(wasapi::AudioClient& client, const CaptureFormat& format,
                                          const StreamLoop& loop) {
  auto event = wasapi::create_event();
  if (!event) return std::unexpected(event.error());
  // The steps sit in a lambda so that each early return still reaches close_event below, and the
  // capture client held here is let go before the event is closed.
  auto run = [&]() -> std::expected<void, Error> {
    if (auto set = client.set_event_handle(*event); !set) return std::unexpected(set.error());
    auto capture = client.get_capture_client();
    if (!capture) return std::unexpected(capture.error());
    if (!*capture) return std::unexpected(Error{0});
    if (auto started = client.start(); !started) return std::unexpected(started.error());
    // The loop's result is kept while stop runs, so a failing stop cannot hide it. Steps that fail
    // before this point return without calling stop.
    auto looped = loop(**capture, *event, format);
    (void)client.stop();
    return looped;
  };
  auto result = run();
  (void)wasapi::close_event(*event);
  return result;
}

std::expected<std::shared_ptr<wasapi::Device>, Error> choose_device(
    wasapi::DeviceEnumerator& enumerator, const EndpointCaptureSpec& spec) {
  std::expected<std::shared_ptr<wasapi::Device>, Error> device;
  if (const auto* loopback = std::get_if<LoopbackCapture>(&spec)) {
    device = enumerator.get_default_audio_endpoint(wasapi::DataFlow::Render,
                                                   loopback->role == EndpointRole::Console
                                                       ? wasapi::Role::Console
                                                       : wasapi::Role::Communications);
  } else {
    const auto& mic = std::get<MicrophoneCapture>(spec);
    // An id that is missing or only whitespace means the default communications microphone. The
    // trimmed text serves just for this test; get_device receives the id with its spaces.
    if (mic.device_id && !base::trim_whitespace(*mic.device_id).empty()) {
      auto wide = platform::win32::to_wide_nul(*mic.device_id);
      wide.pop_back();
      device = enumerator.get_device(wide);
    } else {
      device = enumerator.get_default_audio_endpoint(wasapi::DataFlow::Capture,
                                                     wasapi::Role::Communications);
    }
  }
  // A null device is turned into an error here, so the caller can dereference a successful result.
  if (device && !*device) return std::unexpected(Error{0});
  return device;
}

}  // namespace

std::string_view role_text(EndpointRole role) {
  return role == EndpointRole::Console ? "console" : "communications";
}

// A microphone gets the same id and label whichever device is chosen.
SourceName endpoint_source_id(const EndpointCaptureSpec& spec) {
  if (const auto* loopback = std::get_if<LoopbackCapture>(&spec)) {
    return loopback->role == EndpointRole::Console
               ? SourceName{"system:console", "Desktop audio"}
               : SourceName{"system:communications", "Communications audio"};
  }
  return {"microphone", "Microphone"};
}

// Two channels of 32-bit float make 8 bytes a frame, and 48,000 frames of 8 bytes make 384,000
// bytes a second. The 22 is the size of the extension after the basic header.
wasapi::WaveFormat extensible_float_format() {
  return {wasapi::kWaveFormatExtensible, 2, 48'000, 384'000, 8, 32, 22, 32, 3, true};
}

wasapi::WaveFormat plain_float_format() {
  return {wasapi::kWaveFormatIeeeFloat, 2, 48'000, 384'000, 8, 32, 0, 0, 0, false};
}

std::expected<CaptureFormat, Error> negotiate_capture_format(wasapi::AudioClient& client,
                                                             const EndpointCaptureSpec& spec) {
  const bool loopback = std::holds_alternative<LoopbackCapture>(spec);
  // The loopback flag lets a render endpoint be opened for capture; a microphone is opened without
  // it.
  const std::uint32_t flags = kBaseFlags | (loopback ? wasapi::kStreamFlagsLoopback : 0);
  auto first = client.initialize(wasapi::ShareMode::Shared, flags, 0, 0, extensible_float_format());
  if (first) return CaptureFormat{true, 8};
  const auto name = endpoint_source_id(spec);
  // The first error is logged and dropped; if the retry fails as well, the caller sees the second
  // one.
  TORVEX_DEBUG(kWasapiCaptureTarget,
               "WASAPI rejected extensible float format; retrying simple float format",
               log::display("source_id", name.id), log::display("label", name.label),
               log::display("error", first.error().text()));
  auto second = client.initialize(wasapi::ShareMode::Shared, flags, 0, 0, plain_float_format());
  if (!second) return std::unexpected(second.error());
  return CaptureFormat{false, 8};
}

std::expected<void, Error> pump_packets(wasapi::CaptureClient& capture, wasapi::Event& event,
                                        std::uint16_t block_align, const std::atomic<bool>& stop,
                                        bool drain_all, const PacketSink& sink) {
  // The stop flag is read between rounds. With drain_all a round lasts until no packet is pending;
  // otherwise it ends after one packet. Stopping is a success, not an error.
  while (!stop.load()) {
    auto pending = capture.get_next_packet_size();
    if (!pending) return std::unexpected(pending.error());
    if (*pending == 0) {
      (void)event.wait(kIdleWait);  // a failed wait only shortens the idle time
      continue;
    }
    while (*pending != 0) {
      auto buffer = capture.get_buffer();
      if (!buffer) return std::unexpected(buffer.error());
      CapturedPacket packet;
      packet.frames = buffer->frames;
      packet.flags = buffer->flags;
      packet.qpc_position = buffer->qpc_position;
      // The data pointer must not be read for a silent packet. For 480 frames, silence gives 1,920
      // zero bytes, while sound reads 480 * 8 = 3,840 bytes of float.
      packet.silent = (buffer->flags & wasapi::kBufferFlagsSilent) != 0 || buffer->data == nullptr;
      // Silence is four zero bytes a frame whatever the format's block align.
      packet.pcm = packet.silent
                       ? std::vector<std::uint8_t>(static_cast<std::size_t>(buffer->frames) * 4, 0)
                       : f32_to_i16_pcm({buffer->data,
                                         static_cast<std::size_t>(buffer->frames) * block_align});
      // The samples have been converted into the packet by now, since the buffer is not valid
      // after release. Releasing before the sink keeps slow gating or denoising from holding it.
      // If the release fails, the packet is not delivered.
      if (auto released = capture.release_buffer(buffer->frames); !released) {
        return std::unexpected(released.error());
      }
      sink(std::move(packet));
      if (!drain_all) break;
      pending = capture.get_next_packet_size();
      if (!pending) return std::unexpected(pending.error());
    }
  }
  return {};
}

std::expected<void, Error> run_endpoint_stream(const EndpointCaptureSpec& spec,
                                               const StreamLoop& loop) {
  // Declared first so that it is destroyed last: the client, device and enumerator must be
  // released before COM is closed on this thread.
  auto com = ComScope::enter();
  if (!com) return std::unexpected(com.error());
  auto enumerator = wasapi::create_device_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error());
  if (!*enumerator) return std::unexpected(Error{0});
  auto device = choose_device(**enumerator, spec);
  if (!device) return std::unexpected(device.error());
  auto client = (*device)->activate_audio_client();
  if (!client) return std::unexpected(client.error());
  if (!*client) return std::unexpected(Error{0});
  auto format = negotiate_capture_format(**client, spec);
  if (!format) return std::unexpected(format.error());
  const auto name = endpoint_source_id(spec);
  TORVEX_DEBUG(kWasapiCaptureTarget, "initialized endpoint audio capture format",
               log::display("source_id", name.id), log::display("label", name.label),
               log::display("extensible", format->extensible),
               log::display("block_align", format->block_align));
  return stream_and_run(**client, *format, loop);
}

std::expected<void, Error> run_endpoint_capture(AudioChunkStore& store,
                                                const std::atomic<bool>& stop,
                                                const EndpointCaptureSpec& spec) {
  // Lives through the whole capture, because the loop below refers to it and is called before
  // run_endpoint_stream returns.
  LoopSource source;
  source.name = endpoint_source_id(spec);
  if (const auto* loopback = std::get_if<LoopbackCapture>(&spec)) {
    source.gain_centibels = loopback->gain_centibels;
  } else {
    const auto& mic = std::get<MicrophoneCapture>(spec);
    source.gain_centibels = mic.gain_centibels;
    if (mic.gate_enabled) source.gate = MicNoiseGate::armed(mic.gate_threshold_dbfs);
    if (mic.noise_suppression) {
      source.suppressor = std::make_unique<NoiseSuppressor>(make_speex_network());
    }
  }
  return run_endpoint_stream(
      spec, [&](wasapi::CaptureClient& capture, wasapi::Event& event, const CaptureFormat& format) {
        return capture_loop(capture, event, format.block_align, source, store, stop);
      });
}

std::expected<void, std::string> run_process_loopback_capture(
    AudioChunkStore& store, const std::atomic<bool>& stop, std::uint32_t process_id,
    bool include_tree, std::string_view source_id, std::string_view label,
    std::int16_t gain_centibels) {
  // When this lambda returns, the client and COM have been given back; its error is turned into
  // text in one place after the call.
  auto run = [&]() -> std::expected<void, Error> {
    auto com = ComScope::enter();
    if (!com) return std::unexpected(com.error());
    auto client = wasapi::activate_process_loopback(process_id, include_tree);
    if (!client) return std::unexpected(client.error());
    if (!*client) return std::unexpected(Error{0});
    // No plain-format retry: process loopback takes the extensible request only.
    if (auto init = (*client)->initialize(wasapi::ShareMode::Shared, kBaseFlags, 0, 0,
                                          extensible_float_format());
        !init) {
      return std::unexpected(init.error());
    }
    LoopSource source;
    source.name = {std::string(source_id), std::string(label)};
    source.gain_centibels = gain_centibels;
    source.drain_all = false;
    // No negotiation took place, so the format is stated here and must match
    // extensible_float_format: 8 bytes a frame.
    return stream_and_run(
        **client, CaptureFormat{true, 8},
        [&](wasapi::CaptureClient& capture, wasapi::Event& event, const CaptureFormat& format) {
          return capture_loop(capture, event, format.block_align, source, store, stop);
        });
  };
  auto result = run();
  if (!result) return std::unexpected(result.error().text());
  return {};
}

}  // namespace torvex::adapters::recording::audio
