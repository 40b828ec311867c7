#pragma once
// One encoded AAC frame of a clip's audio (AAC LC, raw access unit without an
// ADTS header), as the save-time encoder and the segments hand it on.

#include <cstdint>
#include <memory>
#include <vector>

namespace torvex::adapters::recording::audio {

struct AacPacket {
  /// Shared and read-only; may be null or empty (such packets carry no audio).
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  /// Recorder clock, 100-ns ticks.
  std::int64_t start_time = 0;
  /// 100-ns ticks.
  std::int64_t duration = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channel_count = 0;
};

}  // namespace torvex::adapters::recording::audio
