#pragma once
// Test support: a broadband game-like stereo signal at 48 kHz, the same for
// a given seed on every run. Pink noise for the ambience, a chord that
// changes every half second with decaying harmonics for the music, and
// formant-filtered noise at a syllable rate in phrases with pauses for the
// speech. Pure tones are the other extreme an AAC encoder meets.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace torvex::test_support {

namespace game_audio_detail {

/// xorshift64: uniform in [-1, 1).
struct Noise {
  std::uint64_t state;
  double next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1;
  }
};

struct Bandpass {
  double b0, b2, a1, a2;
  double z1 = 0;
  double z2 = 0;
  Bandpass(double hz, double q) {
    const double w = 2 * std::numbers::pi * hz / 48'000;
    const double alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    b0 = alpha / a0;
    b2 = -alpha / a0;
    a1 = -2 * std::cos(w) / a0;
    a2 = (1 - alpha) / a0;
  }
  double run(double x) {
    const double y = b0 * x + z1;
    z1 = -a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

/// Paul Kellet's filter: white noise in, pink noise out.
struct Pink {
  std::array<double, 7> b{};
  double run(double w) {
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    const double out = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362) * 0.11;
    b[6] = w * 0.115926;
    return out;
  }
};

}  // namespace game_audio_detail

/// `frames` stereo frames, interleaved 16-bit.
inline std::vector<std::int16_t> game_audio_pcm(std::int64_t frames,
                                                std::uint64_t seed = 0x9e3779b97f4a7c15ULL) {
  using namespace game_audio_detail;
  constexpr double kNotes[] = {220, 261.63, 329.63, 392, 293.66, 349.23, 440, 196};
  constexpr std::int64_t kBeat = 24'000;    // half a second
  constexpr std::int64_t kPhrase = 72'000;  // one and a half seconds
  Noise noise{seed | 1};
  std::array<Pink, 2> pink;
  std::array<Bandpass, 2> first_formant{Bandpass(700, 4), Bandpass(700, 4)};
  std::array<Bandpass, 2> second_formant{Bandpass(1800, 5), Bandpass(1800, 5)};
  std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * 2);
  for (std::int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48'000;
    const std::int64_t beat = i / kBeat;
    const double envelope = std::exp(-3 * static_cast<double>(i % kBeat) / 48'000);
    double music = 0;
    for (int n = 0; n < 3; ++n) {
      const double hz = kNotes[(beat * 3 + n * 2) % 8] * (n == 2 ? 2 : 1);
      for (int h = 1; h <= 5; ++h) {
        music += envelope * 0.05 / h * std::sin(2 * std::numbers::pi * hz * h * t);
      }
    }
    // Every third phrase is a pause.
    const bool talking = (i / kPhrase) % 3 != 2;
    const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.3 * t);
    const double common = noise.next();
    const double voice = noise.next();
    for (std::size_t c = 0; c < 2; ++c) {
      const double ambience = pink[c].run(0.6 * common + 0.4 * noise.next());
      const double v = talking ? voice : 0;
      const double speech =
          (0.8 * first_formant[c].run(v) + 0.5 * second_formant[c].run(v)) * syllable * syllable;
      const double s = 0.25 * ambience + music * (c == 0 ? 1.0 : 0.8) + 0.6 * speech;
      out[static_cast<std::size_t>(i) * 2 + c] =
          static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767));
    }
  }
  return out;
}

/// The same as little-endian bytes, as the recorder's chunks hold them.
inline std::vector<std::uint8_t> game_audio_bytes(std::int64_t frames,
                                                  std::uint64_t seed = 0x9e3779b97f4a7c15ULL) {
  const std::vector<std::int16_t> samples = game_audio_pcm(frames, seed);
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(s);
    out[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return out;
}

}  // namespace torvex::test_support
