#include "platform/media_foundation/aac_lc_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/game_audio.h"

namespace torvex::platform::media_foundation {
namespace {

constexpr int kRate = 48'000;

/// Planar stereo: `silence` seconds of digital silence, then `sound`
/// seconds of a 440 Hz tone or of a broadband game mix.
std::vector<std::vector<float>> signal(double silence, double sound, bool tone) {
  const auto quiet = static_cast<std::size_t>(silence * kRate);
  const auto loud = static_cast<std::size_t>(sound * kRate);
  std::vector<std::vector<float>> planes(2, std::vector<float>(quiet + loud, 0.0f));
  const std::vector<std::int16_t> mix =
      tone ? std::vector<std::int16_t>{}
           : test_support::game_audio_pcm(static_cast<std::int64_t>(loud));
  for (std::size_t i = 0; i < loud; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      planes[c][quiet + i] =
          tone ? static_cast<float>(
                     0.27 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / kRate))
               : static_cast<float>(mix[2 * i + c]) / 32768.0f;
    }
  }
  return planes;
}

struct Encoded {
  std::vector<std::vector<std::uint8_t>> units;
  AacCoder coder;
  std::vector<std::uint8_t> config;
};

Encoded encode(const std::vector<std::vector<float>>& planes, AacCoder coder) {
  auto core = AacLcCore::open(kRate, 2, coder);
  EXPECT_TRUE(core);
  Encoded out;
  out.config = (*core)->audio_specific_config();
  auto take = [&] {
    while (!(*core)->ready().empty()) {
      out.units.push_back(std::move((*core)->ready().front()));
      (*core)->ready().pop_front();
    }
  };
  const std::size_t length = planes[0].size();
  for (std::size_t at = 0; at < length; at += AacLcCore::kFrameSamples) {
    const int frames =
        static_cast<int>(std::min<std::size_t>(AacLcCore::kFrameSamples, length - at));
    const float* heads[] = {planes[0].data() + at, planes[1].data() + at};
    EXPECT_TRUE((*core)->encode(heads, frames));
    take();
  }
  EXPECT_TRUE((*core)->drain());
  take();
  out.coder = (*core)->coder();
  return out;
}

// Auto takes the fast search where it holds the bitrate and the two-loop one
// where it falls short (pure tones), deciding on sound rather than on a
// silent lead-in; what it hands out is exactly what that search alone makes,
// so nothing is lost or doubled where it changes its mind.
TEST(AacLcCore, AutoEncodesWithTheSearchThatHoldsTheBitrate) {
  struct Case {
    const char* name;
    double silence;
    double sound;
    bool tone;
    AacCoder chosen;
  };
  const Case cases[] = {
      {"a tone", 0, 3, true, AacCoder::TwoLoop},
      {"broadband sound", 0, 3, false, AacCoder::Fast},
      {"a tone after silence", 2, 2, true, AacCoder::TwoLoop},
      {"broadband sound after silence", 2, 2, false, AacCoder::Fast},
      {"a tone too short to measure fully, chosen at the drain", 0, 0.3, true, AacCoder::TwoLoop},
      {"sound only after the longest lead-in held", 11, 1, true, AacCoder::Fast},
  };
  for (const auto& c : cases) {
    const auto planes = signal(c.silence, c.sound, c.tone);
    const Encoded automatic = encode(planes, AacCoder::Auto);
    const Encoded alone = encode(planes, c.chosen);
    EXPECT_EQ(automatic.coder, c.chosen) << c.name;
    EXPECT_EQ(automatic.config, alone.config) << c.name;
    EXPECT_EQ(automatic.units.size(), alone.units.size()) << c.name;
    EXPECT_TRUE(automatic.units == alone.units) << c.name;
  }
}

}  // namespace
}  // namespace torvex::platform::media_foundation
