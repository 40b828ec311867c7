/*
 * Mutes quiet microphone audio by following its level and fading a gain towards 0 or 1. For each
 * stereo frame the louder channel drives the envelope, the envelope moves the open or closed
 * state, and the state sets the target that the gain glides to. Envelope, gain and hold count
 * carry over between calls, so one gate must see one stream's packets in order.
 */
#include "app/src/adapters/recording/audio/noise_gate.h"

#include <algorithm>
#include <cmath>

#include "app/src/adapters/recording/audio/pcm_convert.h"

namespace torvex::adapters::recording::audio {
namespace {

// The first two pace the gain, the last two the envelope; a larger time constant means a slower
// move.
const float kOpening = smoothing_coefficient(0.005f);
const float kClosing = smoothing_coefficient(0.150f);
const float kAttack = smoothing_coefficient(0.001f);
const float kRelease = smoothing_coefficient(0.040f);

}  // namespace

// Applied once per frame at 48 kHz, it covers about 63% of a step in `tau_seconds`; 0.001 gives
// about 0.0206.
float smoothing_coefficient(float tau_seconds) {
  return 1.0f - std::exp(-1.0f / (tau_seconds * 48000.0f));
}

MicNoiseGate MicNoiseGate::disabled() { return MicNoiseGate(); }

MicNoiseGate MicNoiseGate::armed(std::int16_t threshold_dbfs) {
  MicNoiseGate gate;
  gate.state_ = State::Closed;
  const auto t = static_cast<float>(threshold_dbfs);
  gate.open_threshold_ = std::pow(10.0f, t / 20.0f) * 32767.0f;
  // Closing 6 dB lower keeps a level near the threshold from toggling the gate: at -40 the gate
  // opens at about 328 and closes below about 164.
  gate.close_threshold_ = std::pow(10.0f, (t - 6.0f) / 20.0f) * 32767.0f;
  return gate;
}

void MicNoiseGate::process(std::span<std::uint8_t> pcm) {
  if (state_ == State::Disabled) return;
  for (std::size_t at = 0; at + 4 <= pcm.size(); at += 4) {
    const std::int16_t l = read_i16(pcm.data() + at);
    const std::int16_t r = read_i16(pcm.data() + at + 2);
    const float x = std::max(std::fabs(static_cast<float>(l)), std::fabs(static_cast<float>(r)));
    envelope_ += (x - envelope_) * (x > envelope_ ? kAttack : kRelease);

    float target;
    if (envelope_ >= open_threshold_) {
      state_ = State::Open;
      hold_ = kHoldFrames;
      target = 1.0f;
    } else if (envelope_ < close_threshold_ && state_ == State::Open) {
      // The hold counts only frames below the close threshold, 9600 of them or 0.2 s, and is
      // refilled whenever the envelope reaches the open threshold.
      if (hold_ != 0) {
        --hold_;
        target = 1.0f;
      } else {
        state_ = State::Closed;
        target = 0.0f;
      }
    } else {
      // Between the thresholds the gate keeps its state, and a closed gate stays closed.
      target = state_ == State::Open ? 1.0f : 0.0f;
    }
    gain_ += (target - gain_) * (target > gain_ ? kOpening : kClosing);
    write_i16(pcm.data() + at, round_to_i16(static_cast<float>(l) * gain_));
    write_i16(pcm.data() + at + 2, round_to_i16(static_cast<float>(r) * gain_));
  }
}

}  // namespace torvex::adapters::recording::audio
