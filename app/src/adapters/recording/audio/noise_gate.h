#pragma once
// The microphone's noise gate: fades the signal out while the speaker is
// silent. Owned by one capture or monitor thread.

#include <cstdint>
#include <span>

namespace torvex::adapters::recording::audio {

/// One-pole smoothing factor 1 - e^(-1 / (tau * 48000)) in 32-bit float.
float smoothing_coefficient(float tau_seconds);

class MicNoiseGate {
 public:
  enum class State : std::uint8_t { Disabled, Closed, Open };
  static constexpr std::uint32_t kHoldFrames = 9600;

  /// A gate that lets every sample through.
  static MicNoiseGate disabled();
  /// Armed at `threshold_dbfs`: closed, envelope and gain 0.
  static MicNoiseGate armed(std::int16_t threshold_dbfs);

  /// Gates interleaved 16-bit stereo PCM in place, frame by frame.
  void process(std::span<std::uint8_t> pcm);

  State state() const { return state_; }
  float open_threshold() const { return open_threshold_; }
  float close_threshold() const { return close_threshold_; }
  float envelope() const { return envelope_; }
  float gain() const { return gain_; }

 private:
  State state_ = State::Disabled;
  float open_threshold_ = 0;
  float close_threshold_ = 0;
  float envelope_ = 0;
  float gain_ = 0;
  std::uint32_t hold_ = 0;
};

}  // namespace torvex::adapters::recording::audio
