#include "platform/media_foundation/aac_lc_core.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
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
  int parts = 0;
};

Encoded encode(const std::vector<std::vector<float>>& planes, AacCoder coder, int threads = 0) {
  auto core = AacLcCore::open(kRate, 2, coder, threads);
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
  out.parts = (*core)->parts();
  return out;
}

/// The units decoded by libavcodec, planar, the priming unit's output left out.
std::vector<std::vector<float>> decode(const Encoded& encoded) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = kRate;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->extradata =
      static_cast<std::uint8_t*>(av_mallocz(encoded.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(encoded.config.begin(), encoded.config.end(), ctx->extradata);
  ctx->extradata_size = static_cast<int>(encoded.config.size());
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::vector<float>> out(2);
  for (const auto& unit : encoded.units) {
    EXPECT_EQ(av_new_packet(packet, static_cast<int>(unit.size())), 0);
    std::copy(unit.begin(), unit.end(), packet->data);
    EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      for (std::size_t c = 0; c < 2; ++c) {
        const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
        out[c].insert(out[c].end(), samples, samples + frame->nb_samples);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  for (auto& plane : out) {
    plane.erase(plane.begin(), plane.begin() + std::min<std::size_t>(plane.size(), 1024));
  }
  return out;
}

/// The error energy of each 1,024-sample frame of a decode against its input.
std::vector<double> frame_errors(const std::vector<std::vector<float>>& input,
                                 const std::vector<std::vector<float>>& decoded) {
  std::vector<double> errors;
  const std::size_t length = std::min(input[0].size(), decoded[0].size());
  for (std::size_t at = 0; at + 1024 <= length; at += 1024) {
    double sum = 0;
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = at; i < at + 1024; ++i) {
        const double d = static_cast<double>(decoded[c][i]) - input[c][i];
        sum += d * d;
      }
    }
    errors.push_back(sum);
  }
  return errors;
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
    // Two threads on any machine, so the longest case crosses a part's join.
    const Encoded automatic = encode(planes, AacCoder::Auto, 2);
    const Encoded alone = encode(planes, c.chosen, 2);
    EXPECT_EQ(automatic.coder, c.chosen) << c.name;
    EXPECT_EQ(automatic.config, alone.config) << c.name;
    EXPECT_EQ(automatic.units.size(), alone.units.size()) << c.name;
    EXPECT_TRUE(automatic.units == alone.units) << c.name;
  }
}

// A long stream cut into parts on two threads decodes frame by frame about as
// cleanly as one encoder's, at the joins too: where the two encoders' windows
// differ, the join leaves aliasing of about the signal's own level. Clicks
// through the join's window force short windows there, so the earlier
// encoder must go on until a long window comes.
TEST(AacLcCore, PartsJoinWithoutASeam) {
  struct Case {
    const char* name;
    bool tone;
    bool clicks_at_joins;
  };
  const Case cases[] = {
      {"a tone", true, false},
      {"broadband sound", false, false},
      {"a tone with clicks where the parts would join", true, true},
  };
  constexpr double kSeconds = 12;
  for (const auto& c : cases) {
    auto planes = signal(0, kSeconds, c.tone);
    if (c.clicks_at_joins) {
      const auto frames = static_cast<std::int64_t>(planes[0].size()) / 1024;
      for (std::int64_t join = AacLcCore::kPartFrames; join < frames;
           join += AacLcCore::kPartFrames) {
        for (std::int64_t f = join - 2; f < join + AacLcCore::kJoinFrames + 4; ++f) {
          for (auto& plane : planes) plane[static_cast<std::size_t>(f * 1024 + 300)] = 0.9f;
        }
      }
    }
    const Encoded one = encode(planes, AacCoder::Auto, 1);
    const Encoded parts = encode(planes, AacCoder::Auto, 2);
    EXPECT_EQ(parts.parts, static_cast<int>((kSeconds * kRate / 1024 + AacLcCore::kPartFrames) /
                                            AacLcCore::kPartFrames))
        << c.name;
    EXPECT_EQ(parts.coder, one.coder) << c.name;
    EXPECT_EQ(parts.units.size(), one.units.size()) << c.name;
    std::size_t bytes = 0;
    for (const auto& unit : parts.units) bytes += unit.size();
    EXPECT_NEAR(static_cast<double>(bytes) * 8 / kSeconds, AacLcCore::kBitRate,
                0.1 * AacLcCore::kBitRate)
        << c.name;

    const std::vector<double> alone = frame_errors(planes, decode(one));
    const std::vector<double> joined = frame_errors(planes, decode(parts));
    ASSERT_EQ(joined.size(), alone.size()) << c.name;
    const double typical = [&] {
      std::vector<double> sorted = alone;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
    }();
    for (std::size_t f = 0; f < joined.size(); ++f) {
      EXPECT_LE(joined[f], 10 * std::max(alone[f], typical)) << c.name << ", frame " << f;
    }
  }
}

}  // namespace
}  // namespace torvex::platform::media_foundation
