#pragma once
// What the save-time jobs feed: 48 kHz stereo 16-bit PCM with a recorder
// time. The AAC encoder is the real one; tests record the calls.

#include <cstdint>
#include <span>

namespace torvex::adapters::recording::audio {

class PcmEncoder {
 public:
  virtual ~PcmEncoder() = default;
  /// True when the buffer was taken; false after a failure (already logged).
  virtual bool encode_pcm(std::span<const std::uint8_t> pcm, std::int64_t time) = 0;
};

}  // namespace torvex::adapters::recording::audio
