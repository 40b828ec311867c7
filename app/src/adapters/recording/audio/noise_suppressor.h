#pragma once
// The microphone's noise suppressor: a network on 480-sample frames of the
// louder channel, written back to both channels, 480 samples late. Owned by
// one capture or monitor thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace torvex::adapters::recording::audio {

inline constexpr std::size_t kNoiseFrameSamples = 480;

/// Denoises one frame of 480 mono 48 kHz samples on the 16-bit scale.
class NoiseNetwork {
 public:
  virtual ~NoiseNetwork() = default;
  virtual void process(std::span<const float, kNoiseFrameSamples> in,
                       std::span<float, kNoiseFrameSamples> out) = 0;
};

/// SpeexDSP's preprocessor with denoise on, 480 samples at 48 kHz.
std::unique_ptr<NoiseNetwork> make_speex_network();

class NoiseSuppressor {
 public:
  explicit NoiseSuppressor(std::unique_ptr<NoiseNetwork> network);

  /// In place on interleaved 16-bit stereo PCM; fewer than 4 bytes are left alone.
  void denoise_chunk(std::span<std::uint8_t> pcm);

 private:
  std::unique_ptr<NoiseNetwork> network_;
  std::vector<float> input_;  // not yet processed, fewer than 480 between chunks
  std::deque<float> output_;  // starts with 480 zeros: the fixed lag
  std::array<float, kNoiseFrameSamples> frame_out_{};
};

}  // namespace torvex::adapters::recording::audio
