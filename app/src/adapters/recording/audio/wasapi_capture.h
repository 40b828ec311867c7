#pragma once
// The capture of one audio source on its own thread: the endpoint loopback
// of a render role, a microphone, or the process loopback of one process
// tree, as 48 kHz stereo float turned into timed 16-bit chunks pushed into
// the session's store until the stop flag is raised or the device fails.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "platform/wasapi/wasapi.h"

namespace torvex::adapters::recording::audio {

enum class EndpointRole : std::uint8_t { Console, Communications };
std::string_view role_text(EndpointRole role);

struct LoopbackCapture {
  std::int16_t gain_centibels = 0;
  EndpointRole role = EndpointRole::Console;
};
struct MicrophoneCapture {
  std::optional<std::string> device_id;  // blank: the default communications microphone
  bool gate_enabled = false;
  std::int16_t gate_threshold_dbfs = -45;
  std::int16_t gain_centibels = 0;
  bool noise_suppression = false;
};
using EndpointCaptureSpec = std::variant<LoopbackCapture, MicrophoneCapture>;

struct SourceName {
  std::string id;
  std::string label;
};
/// "system:console" / "Desktop audio", "system:communications" /
/// "Communications audio", "microphone" / "Microphone".
SourceName endpoint_source_id(const EndpointCaptureSpec& spec);

/// 48 kHz stereo 32-bit float, extensible or plain.
platform::wasapi::WaveFormat extensible_float_format();
platform::wasapi::WaveFormat plain_float_format();

struct CaptureFormat {
  bool extensible = true;
  std::uint16_t block_align = 8;
};

/// Initializes `client` shared and event-driven with the extensible format,
/// and once more with the plain one when that is refused.
std::expected<CaptureFormat, platform::wasapi::Error> negotiate_capture_format(
    platform::wasapi::AudioClient& client, const EndpointCaptureSpec& spec);

/// One captured packet: 16-bit PCM of its frames (zeros when flagged silent
/// or handed out without data) with its flags and device time.
struct CapturedPacket {
  std::vector<std::uint8_t> pcm;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t qpc_position = 0;
  bool silent = false;
};
using PacketSink = std::function<void(CapturedPacket)>;

/// Until `stop`: waits up to 200 ms for packets and hands each to `sink`,
/// every pending one per wake when `drain_all`, else one per look at `stop`.
std::expected<void, platform::wasapi::Error> pump_packets(platform::wasapi::CaptureClient& capture,
                                                          platform::wasapi::Event& event,
                                                          std::uint16_t block_align,
                                                          const std::atomic<bool>& stop,
                                                          bool drain_all, const PacketSink& sink);

/// Opens the endpoint of `spec` (COM, device, client, format, event, start),
/// runs `loop` on its capture client and tears it all down again.
using StreamLoop = std::function<std::expected<void, platform::wasapi::Error>(
    platform::wasapi::CaptureClient&, platform::wasapi::Event&, const CaptureFormat&)>;
std::expected<void, platform::wasapi::Error> run_endpoint_stream(const EndpointCaptureSpec& spec,
                                                                 const StreamLoop& loop);

/// Captures the endpoint of `spec` until `stop`; a configured microphone id
/// that no longer exists is an error, with no fallback.
std::expected<void, platform::wasapi::Error> run_endpoint_capture(AudioChunkStore& store,
                                                                  const std::atomic<bool>& stop,
                                                                  const EndpointCaptureSpec& spec);

/// Captures the process loopback of `process_id` (and its tree) until `stop`;
/// errors as their text.
std::expected<void, std::string> run_process_loopback_capture(
    AudioChunkStore& store, const std::atomic<bool>& stop, std::uint32_t process_id,
    bool include_tree, std::string_view source_id, std::string_view label,
    std::int16_t gain_centibels);

}  // namespace torvex::adapters::recording::audio
