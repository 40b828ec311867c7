#pragma once
// libavcodec's native "aac" encoder as AAC-LC at 160 kbit/s with a global
// header: the core of the AAC encoder transform and of the editor's export
// audio. Takes planar float frames of at most 1,024 samples per channel; each
// finished access unit (raw, no ADTS) waits in `ready()`. The first unit is
// priming: the encoder delays its input by 1,024 samples.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace torvex::platform::media_foundation {

enum class AacCoreError { NoEncoder, OutOfMemory, Failed };

/// The encoder's quantiser search: its default two-loop search, or the fast
/// one (a fraction of the time on broadband sound, for encodes a user waits
/// on: a save, an export). Auto is the fast one unless it falls more than
/// 10 % short of the bitrate on the opening of the signal, as on pure tones,
/// where it also takes longer than the two-loop one; then the two-loop one
/// encodes from the first frame.
enum class AacCoder { TwoLoop, Fast, Auto };

class AacLcCore {
 public:
  static constexpr int kFrameSamples = 1024;
  static constexpr int kBitRate = 160'000;

  /// Any rate and channel count libavcodec's encoder takes (1 to 8 channels).
  static std::expected<std::unique_ptr<AacLcCore>, AacCoreError> open(
      int rate, int channels, AacCoder coder = AacCoder::TwoLoop);
  ~AacLcCore();
  AacLcCore(const AacLcCore&) = delete;
  AacLcCore& operator=(const AacLcCore&) = delete;

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  /// Samples the encoder delays its input by (libavcodec's initial padding).
  int priming_frames() const;
  /// The AudioSpecificConfig.
  std::vector<std::uint8_t> audio_specific_config() const;

  /// One frame: `planes[c]` holds `frames` samples (1 .. 1,024) of channel c.
  std::expected<void, AacCoreError> encode(std::span<const float* const> planes, int frames);
  /// Flushes the encoder's delayed samples; no input after it.
  std::expected<void, AacCoreError> drain();
  /// Auto holds its units back until it has chosen (at most 10 s of input).
  std::deque<std::vector<std::uint8_t>>& ready() { return ready_; }
  /// The search encoding now: Auto's choice once made.
  AacCoder coder() const { return coder_; }

 private:
  struct Av;
  /// The frames Auto has taken before it chose, planar, and what it knows.
  struct Probe {
    std::vector<float> samples;  // channels * kFrameSamples per frame
    std::vector<int> frames;
    std::deque<std::vector<std::uint8_t>> units;
    int heard = 0;  // frames that were not digital silence
    int measured = 0;
    std::int64_t bits = 0;
  };

  AacLcCore(int rate, int channels, AacCoder coder);
  static std::expected<std::unique_ptr<Av>, AacCoreError> open_av(int rate, int channels,
                                                                  AacCoder coder);
  std::expected<void, AacCoreError> send(std::span<const float* const> planes, int frames,
                                         std::deque<std::vector<std::uint8_t>>& out,
                                         std::int64_t* bytes = nullptr);
  std::expected<void, AacCoreError> receive(std::deque<std::vector<std::uint8_t>>& out,
                                            std::int64_t* bytes);
  void remember(std::span<const float* const> planes, int frames, std::int64_t bytes);
  std::expected<void, AacCoreError> choose();

  int rate_;
  int channels_;
  AacCoder coder_;
  std::unique_ptr<Av> av_;
  std::unique_ptr<Probe> probe_;
  std::deque<std::vector<std::uint8_t>> ready_;
};

}  // namespace torvex::platform::media_foundation
