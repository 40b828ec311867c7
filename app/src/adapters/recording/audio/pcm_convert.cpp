/*
 * Converts float samples to little-endian 16-bit PCM and provides the rounding, byte access and
 * level checks used on such PCM. Samples are assembled from single bytes, so buffers need no
 * alignment. The loops over PCM ignore an odd last byte and accept empty input.
 */
#include "app/src/adapters/recording/audio/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace torvex::adapters::recording::audio {

std::int16_t round_to_i16(float x) {
  const float r = std::round(x);
  // The negated comparison also catches NaN, which must not reach the cast; `r == r` then tells it
  // from a low value.
  if (!(r > -32768.0f)) return r == r ? -32768 : 0;
  if (r >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(r);
}

std::int16_t read_i16(const std::uint8_t* at) {
  return static_cast<std::int16_t>(at[0] | (at[1] << 8));
}

void write_i16(std::uint8_t* at, std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  at[0] = static_cast<std::uint8_t>(bits);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

std::vector<std::uint8_t> f32_to_i16_pcm(std::span<const std::uint8_t> bytes) {
  const std::size_t samples = bytes.size() / 4;
  std::vector<std::uint8_t> out(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    float v;
    // Copying the bits reinterprets them as a float without breaking the aliasing rules.
    std::memcpy(&v, &bits, 4);
    // Scaling by 32767 is symmetric, so -1.0 becomes -32767, and 0.5 becomes 16383.5 and rounds to
    // 16384.
    const std::int16_t s = std::isnan(v) ? 0 : round_to_i16(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    write_i16(out.data() + 2 * i, s);
  }
  return out;
}

std::int32_t peak_abs(std::span<const std::uint8_t> pcm) {
  std::int32_t peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // Widened before std::abs because 32768 does not fit in 16 bits.
    peak = std::max(peak, std::abs(static_cast<std::int32_t>(read_i16(pcm.data() + i))));
  }
  return peak;
}

bool has_sound(std::span<const std::uint8_t> pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    if (pcm[i] != 0 || pcm[i + 1] != 0) return true;
  }
  return false;
}

}  // namespace torvex::adapters::recording::audio
