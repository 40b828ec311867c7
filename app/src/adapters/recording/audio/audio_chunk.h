#pragma once
// One captured PCM chunk (48 kHz stereo signed 16-bit little-endian) on the
// recorder clock, and the span rules every reader of chunks shares.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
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

/// Read-only PCM bytes: a buffer of their own, or a slice of a buffer shared
/// by many chunks (a spill file read back whole). Copies share the bytes.
class PcmBytes {
 public:
  PcmBytes() = default;
  // Implicit, so captured PCM moves in as it comes.
  PcmBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  PcmBytes(std::initializer_list<std::uint8_t> bytes)
      : PcmBytes(std::vector<std::uint8_t>(bytes)) {}
  template <std::input_iterator It>
  PcmBytes(It first, It last) : PcmBytes(std::vector<std::uint8_t>(first, last)) {}
  /// A view of `bytes`, which stay valid while `owner` lives.
  PcmBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t back() const { return data_[size_ - 1]; }

  /// Same bytes.
  friend bool operator==(const PcmBytes& a, const PcmBytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct AudioChunk {
  PcmBytes pcm;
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
