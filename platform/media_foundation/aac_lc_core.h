#pragma once
// libavcodec's native "aac" encoder as AAC-LC at 160 kbit/s with a global
// header: the core of the AAC encoder transform and of the editor's export
// audio. Takes planar float frames of at most 1,024 samples per channel; each
// finished access unit (raw, no ADTS) waits in `ready()`. The first unit is
// priming: the encoder delays its input by 1,024 samples.
//
// With more than one thread a long mono or stereo stream is cut into parts
// encoded at once, each by an encoder of its own that starts a little early
// so that its rate control and window choice have settled; the parts are
// joined at a unit where both encoders chose the same long window, so the
// overlap-add at the join cancels as it does inside one encoder.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <thread>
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
  /// A part's nominal length in frames (about 11 s at 48 kHz).
  static constexpr int kPartFrames = 512;
  /// Frames past a part's nominal end in which the join is looked for; past
  /// them the earlier encoder goes on until both agree.
  static constexpr int kJoinFrames = 16;

  /// Any rate and channel count libavcodec's encoder takes (1 to 8 channels).
  /// `threads` 0 takes two on a machine of four cores or more, else one.
  static std::expected<std::unique_ptr<AacLcCore>, AacCoreError> open(
      int rate, int channels, AacCoder coder = AacCoder::TwoLoop, int threads = 0);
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
  /// Encoders whose units the output holds so far (1 but for a stream cut
  /// into parts).
  int parts() const { return parts_; }

 private:
  struct Av;
  struct Part;
  using Unit = std::vector<std::uint8_t>;
  /// A frame taken: planar, kFrameSamples a channel, `length` of them sound.
  struct Frame {
    std::shared_ptr<const std::vector<float>> samples;
    int length = 0;
  };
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
  void remember(std::span<const float* const> planes, int frames, std::int64_t bytes);
  std::expected<void, AacCoreError> choose();

  // The parts: frames are held until the part that needs them starts; at
  // most `threads_` parts encode at once.
  std::expected<void, AacCoreError> hold(std::span<const float* const> planes, int frames);
  std::expected<void, AacCoreError> start_part(bool last);
  std::expected<void, AacCoreError> join_oldest();
  std::expected<void, AacCoreError> splice(std::unique_ptr<Part> next);
  void hand_out(Part& part, std::int64_t before);
  void become_tail(std::unique_ptr<Part> part);

  int rate_;
  int channels_;
  AacCoder coder_;
  std::unique_ptr<Av> av_;
  std::unique_ptr<Probe> probe_;
  std::deque<Unit> ready_;
  std::vector<std::uint8_t> config_;
  int priming_ = 0;

  int threads_ = 1;
  int parts_ = 1;
  bool cut_ = false;        // encoding in parts
  std::int64_t taken_ = 0;  // frames taken so far
  std::deque<Frame> held_;  // frames from held_from_ on
  std::int64_t held_from_ = 0;
  std::int64_t next_part_ = 0;   // index of the part to start next
  std::unique_ptr<Part> first_;  // part 0 before it starts: the probe's encoder
  std::deque<std::unique_ptr<Part>> running_;
  std::unique_ptr<Part> tail_;  // the last joined part, its units from the join on
  bool failed_ = false;
  bool drained_ = false;
};

}  // namespace torvex::platform::media_foundation
