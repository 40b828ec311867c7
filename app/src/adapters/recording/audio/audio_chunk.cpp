/*
 * Implements the shared PCM buffer and the time arithmetic of audio chunks. Durations and end
 * times are derived from the byte count through frames_to_ticks, and the window filter builds on
 * them.
 */
#include "app/src/adapters/recording/audio/audio_chunk.h"

#include <algorithm>
#include <cstring>

#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::audio {

PcmBytes::PcmBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Pointer and size are read before owned is moved into the type-erased owner_, which then keeps
  // the vector alive.
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

bool operator==(const PcmBytes& a, const PcmBytes& b) {
  // Empty buffers may hold null pointers, so memcmp is skipped for them.
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

std::int64_t frames_to_ticks(std::int64_t frames) {
  return base::mul_div_i64(frames, kTicksPerSecond, kSampleRate);
}

std::int64_t ticks_to_frames(std::int64_t ticks) {
  // Flooring both ways can lose a frame: 1 frame gives 208 ticks, and 208 ticks give 0 frames.
  return ticks <= 0 ? 0 : base::mul_div_i64(ticks, kSampleRate, kTicksPerSecond);
}

std::int64_t pcm_duration(std::size_t bytes) {
  return frames_to_ticks(static_cast<std::int64_t>(bytes / kBytesPerFrame));
}

std::int64_t AudioChunk::end_time() const { return base::sat_add(start_time, duration()); }

const std::string& AudioChunk::source() const {
  static const std::string empty;
  return source_id ? *source_id : empty;
}

bool overlaps_window(std::int64_t start, std::int64_t end, std::int64_t window_start,
                     std::int64_t window_end) {
  // Touching is not overlapping: a chunk that ends exactly at window_start is out.
  return start < window_end && end > window_start;
}

void retain_audio_chunks_in_window(std::vector<AudioChunk>& chunks, std::int64_t window_start,
                                   std::int64_t window_end) {
  std::erase_if(chunks, [&](const AudioChunk& chunk) {
    return !overlaps_window(chunk.start_time, chunk.end_time(), window_start, window_end);
  });
}

}  // namespace torvex::adapters::recording::audio
