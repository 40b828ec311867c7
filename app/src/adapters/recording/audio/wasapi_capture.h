#pragma once
// The capture of one audio source on its own thread: the endpoint loopback
// of a render role, a microphone, or the process loopback of one process
// tree, as 48 kHz stereo float turned into timed 16-bit chunks pushed into
// the session's store until the stop flag is raised or the device fails.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
