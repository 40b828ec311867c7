#pragma once
// One captured PCM chunk (48 kHz stereo signed 16-bit little-endian) on the
// recorder clock, and the span rules every reader of chunks shares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvex::adapters::recording::audio {

inline constexpr std::int64_t kSampleRate = 48'000;
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::size_t kBytesPerFrame = 4;

/// Ticks of `frames` frames, exact and floored (480 frames = 100,000).
std::int64_t frames_to_ticks(std::int64_t frames);
/// Whole frames within `ticks` (floored; 0 for negative spans).
std::int64_t ticks_to_frames(std::int64_t ticks);
/// Ticks of a PCM buffer of `bytes` bytes; a trailing partial frame counts nothing.
std::int64_t pcm_duration(std::size_t bytes);

struct AudioChunk {
  std::vector<std::uint8_t> pcm;
  /// Shared between all chunks of one source; never null in a store's chunks.
  std::shared_ptr<const std::string> source_id;
  std::shared_ptr<const std::string> label;
  std::int64_t start_time = 0;
  /// Gain applied at save time: factor 10^(gain / 2000).
  std::int16_t gain_centibels = 0;

  std::int64_t frames() const { return static_cast<std::int64_t>(pcm.size() / kBytesPerFrame); }
  std::int64_t duration() const { return pcm_duration(pcm.size()); }
  /// start_time + duration, saturating.
  std::int64_t end_time() const;
  const std::string& source() const;
};

/// start < window_end and end > window_start.
bool overlaps_window(std::int64_t start, std::int64_t end, std::int64_t window_start,
                     std::int64_t window_end);

/// Keeps, in order, only the chunks that overlap [window_start, window_end).
void retain_audio_chunks_in_window(std::vector<AudioChunk>& chunks, std::int64_t window_start,
                                   std::int64_t window_end);

}  // namespace torvex::adapters::recording::audio
