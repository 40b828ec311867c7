/*
 * Denoises microphone PCM of arbitrary chunk sizes with a network that accepts only 480-sample
 * frames. Stereo input is reduced to one channel and collected until a frame is full; the result
 * is queued and written back over the same chunk. Both queues persist between calls, so one
 * suppressor must be fed a single stream in order.
 */
#include "app/src/adapters/recording/audio/noise_suppressor.h"

#include <algorithm>
#include <cstdlib>

#include <speex/speex_preprocess.h>

#include "app/src/adapters/recording/audio/pcm_convert.h"

namespace torvex::adapters::recording::audio {
namespace {

// Owns the Speex state, so copying is disabled: two copies would destroy the same state.
class SpeexNetwork final : public NoiseNetwork {
 public:
  SpeexNetwork() : state_(speex_preprocess_state_init(kNoiseFrameSamples, 48'000)) {
    int on = 1;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  }
  ~SpeexNetwork() override { speex_preprocess_state_destroy(state_); }
  SpeexNetwork(const SpeexNetwork&) = delete;
  SpeexNetwork& operator=(const SpeexNetwork&) = delete;

  void process(std::span<const float, kNoiseFrameSamples> in,
               std::span<float, kNoiseFrameSamples> out) override {
    for (std::size_t i = 0; i < kNoiseFrameSamples; ++i) frame_[i] = round_to_i16(in[i]);
    // Speex works in place on 16-bit samples, which is why the floats go through frame_ both ways.
    speex_preprocess_run(state_, frame_.data());
    for (std::size_t i = 0; i < kNoiseFrameSamples; ++i) out[i] = static_cast<float>(frame_[i]);
  }

 private:
  SpeexPreprocessState* state_;
  std::array<spx_int16_t, kNoiseFrameSamples> frame_{};
};

}  // namespace

std::unique_ptr<NoiseNetwork> make_speex_network() { return std::make_unique<SpeexNetwork>(); }

// The 480 zeros put input_ and output_ at 480 samples together, a total that holds between calls.
// As input_ stays below 480, there is a sample for every frame of a chunk: after a first chunk of
// 100 frames, 100 wait in input_ and 380 zeros remain.
NoiseSuppressor::NoiseSuppressor(std::unique_ptr<NoiseNetwork> network)
    : network_(std::move(network)), output_(kNoiseFrameSamples, 0.0f) {
  input_.reserve(kNoiseFrameSamples * 2);
}

void NoiseSuppressor::denoise_chunk(std::span<std::uint8_t> pcm) {
  const std::size_t frames = pcm.size() / 4;
  if (frames == 0) return;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int16_t l = read_i16(pcm.data() + 4 * f);
    const std::int16_t r = read_i16(pcm.data() + 4 * f + 2);
    // Takes the channel with the larger magnitude, left on a tie. std::abs works on int here, so
    // -32768 gives 32768 without overflow.
    input_.push_back(static_cast<float>(std::abs(r) > std::abs(l) ? r : l));
    if (input_.size() == kNoiseFrameSamples) {
      network_->process(
          std::span<const float, kNoiseFrameSamples>(input_.data(), kNoiseFrameSamples),
          frame_out_);
      output_.insert(output_.end(), frame_out_.begin(), frame_out_.end());
      input_.clear();
    }
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float v = 0;
    if (!output_.empty()) {
      v = output_.front();
      output_.pop_front();
    }
    const std::int16_t s = round_to_i16(v);
    write_i16(pcm.data() + 4 * f, s);
    write_i16(pcm.data() + 4 * f + 2, s);
  }
}

}  // namespace torvex::adapters::recording::audio
