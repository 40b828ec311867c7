/*
 * Checks the calculations applied to captured audio between the device packet and the stored
 * chunk: float conversion, packet stamping, volume and level formulas, the noise gate and the
 * noise suppressor. No device or thread is involved; the helpers build and read interleaved 16-bit
 * stereo buffers of four bytes per frame. The gate and the suppressor rewrite the buffer in place
 * and carry state from one call to the next, so the order of calls within their tests is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "app/src/adapters/recording/audio/audio_sources.h"
#include "app/src/adapters/recording/audio/mic_monitor.h"
#include "app/src/adapters/recording/audio/noise_gate.h"
#include "app/src/adapters/recording/audio/noise_suppressor.h"
#include "app/src/adapters/recording/audio/packet_stamp.h"
#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "platform/wasapi/wasapi.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wasapi = platform::wasapi;

std::vector<std::uint8_t> float_bytes(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// The result stays interleaved, with left samples at even and right samples at odd indexes.
std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_i16(pcm.data() + 2 * i);
  return out;
}

std::vector<std::uint8_t> stereo(const std::vector<std::pair<std::int16_t, std::int16_t>>& frames) {
  std::vector<std::uint8_t> out(frames.size() * 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    write_i16(out.data() + 4 * i, frames[i].first);
    write_i16(out.data() + 4 * i + 2, frames[i].second);
  }
  return out;
}

// The phase starts at zero on each call and the rate is fixed at 48,000 frames per second. The
// peak must not exceed 32767, or the cast to 16 bits would no longer hold the value.
std::vector<std::uint8_t> tone_pcm(std::size_t frames, double peak, double hz) {
  std::vector<std::uint8_t> out(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(
        std::lround(peak * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000)));
    write_i16(out.data() + 4 * i, s);
    write_i16(out.data() + 4 * i + 2, s);
  }
  return out;
}

TEST(FloatToPcm, ClampsRoundsAndDropsTrailingBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto bytes = float_bytes({1.5f, -1.5f, 0.5f, nan, -0.5f, 1.0f, -1.0f, 0.0f});
  bytes.insert(bytes.end(), {0x01, 0x02, 0x03});  // not a whole float
  const auto pcm = f32_to_i16_pcm(bytes);
  ASSERT_EQ(pcm.size(), 16u);
  // The scale is 32767 in both directions, so -1.0 gives -32767 and -32768 does not occur. Halves
  // round away from zero, 16383.5 to 16384, and NaN becomes silence.
  EXPECT_EQ(samples(pcm),
            (std::vector<std::int16_t>{32767, -32767, 16384, 0, -16384, 32767, -32767, 0}));
}

// Each row stamps one 480-frame packet on a fresh timeline. Code 0 means the device time was taken
// as it is, 2 that a first packet had none and took the clock, and 3 that a later packet lay
// behind the expected start and was moved up to it. The other rows, with a discontinuity, a
// timestamp error or a missing later time, give 1.
TEST(PacketStamp, EveryRowOfTheTable) {
  using wasapi::kBufferFlagsDataDiscontinuity;
  using wasapi::kBufferFlagsTimestampError;
  // With both flags set the timestamp error wins: the first packet starts at the clock's 777 and
  // not at its device time of 900.
  constexpr std::uint32_t kBoth = kBufferFlagsDataDiscontinuity | kBufferFlagsTimestampError;
  // Differs from the device times and from the expected start in the table, so a result shows
  // which source it came from.
  constexpr std::int64_t kNow = 777;
  constexpr std::int64_t kE = 5'000'000;
  struct Case {
    const char* row;
    bool first;
    std::uint32_t flags;
    std::uint64_t p;
    std::int64_t start;
    int code;
  };
  const Case cases[] = {
      {"first, discontinuity, P", true, kBufferFlagsDataDiscontinuity, 900, 900, 1},
      {"first, discontinuity, P=0", true, kBufferFlagsDataDiscontinuity, 0, kNow, 2},
      {"first, timestamp error", true, kBoth, 900, kNow, 1},
      {"first, P", true, 0, 900, 900, 0},
      {"first, P=0", true, 0, 0, kNow, 2},
      {"later, discontinuity, P behind", false, kBufferFlagsDataDiscontinuity, 100, 100, 1},
      {"later, discontinuity, P=0", false, kBufferFlagsDataDiscontinuity, 0, kE, 1},
      {"later, timestamp error", false, kBufferFlagsTimestampError, 9'000'000, kE, 1},
      {"later, P=0", false, 0, 0, kE, 1},
      {"later, P ahead", false, 0, 6'000'000, 6'000'000, 0},
      {"later, P behind", false, 0, 4'000'000, kE, 3},
  };
  for (const auto& c : cases) {
    // A first packet gets an unstamped timeline; a later one gets a timeline that already expects
    // the next packet at kE.
    PacketTimeline timeline{!c.first, c.first ? 0 : kE};
    int clock_reads = 0;
    const auto stamp = stamp_packet(timeline, c.p, c.flags, 480, [&] {
      ++clock_reads;
      return std::optional<std::int64_t>(kNow);
    });
    EXPECT_EQ(stamp.start, c.start) << c.row;
    EXPECT_EQ(stamp.code, c.code) << c.row;
    // The expected start follows the chosen start even when that goes backwards: a discontinuity
    // at 100 leaves 100,100.
    EXPECT_EQ(timeline.expected_start, c.start + 100'000) << c.row;
    EXPECT_TRUE(timeline.stamped_any) << c.row;
    // Later packets fall back on the expected start, so they must not read the clock at all.
    if (!c.first) {
      EXPECT_EQ(clock_reads, 0) << c.row;
    }
  }
}

TEST(PacketStamp, FramesAdvanceTheTimelineAndSaturate) {
  PacketTimeline timeline;
  stamp_packet(timeline, 1'000, 0, 441, [] { return std::optional<std::int64_t>(); });
  // 441 frames are 441 * 10,000,000 / 48,000 = 91,875 ticks, with no remainder.
  EXPECT_EQ(timeline.expected_start, 1'000 + 91'875);
  // A clock without value stamps a first packet without device time at 0.
  PacketTimeline fresh;
  EXPECT_EQ(stamp_packet(fresh, 0, 0, 480, [] { return std::optional<std::int64_t>(); }).start, 0);
  // A position beyond i64 is limited to it, and the end saturates there.
  PacketTimeline far;
  const auto stamp = stamp_packet(far, std::numeric_limits<std::uint64_t>::max(), 0, 480,
                                  [] { return std::optional<std::int64_t>(); });
  EXPECT_EQ(stamp.start, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(far.expected_start, std::numeric_limits<std::int64_t>::max());
}

TEST(VolumeToCentibels, Table) {
  struct Case {
    std::uint16_t percent;
    std::int16_t centibels;
  };
  // Values are hundredths of a decibel: 50 percent is 20 * log10(0.5) = -6.02 dB, hence -602. Zero
  // percent has no logarithm and gets the fixed floor of -9600.
  for (const auto& c : {Case{0, -9600}, Case{25, -1204}, Case{50, -602}, Case{100, 0},
                        Case{200, 602}, Case{1, -4000}}) {
    EXPECT_EQ(volume_percent_to_centibels(c.percent), c.centibels) << c.percent;
  }
}

TEST(MicLevel, Table) {
  struct Case {
    std::int32_t peak;
    float dbfs;
  };
  // A peak of 3277 is a tenth of full scale, hence -20 dB, and a peak of zero gets the floor of
  // -100.
  for (const auto& c : {Case{32767, 0.0f}, Case{3277, -20.0f}, Case{0, -100.0f}, Case{32768, 0.0f},
                        Case{1, -90.309f}}) {
    EXPECT_NEAR(level_dbfs(c.peak), c.dbfs, 0.01) << c.peak;
  }
  // The magnitude of -32768 does not fit in 16 bits, which is why peaks are 32-bit values.
  EXPECT_EQ(peak_abs(stereo({{-32768, 5}})), 32768);
}

TEST(NoiseGate, ThresholdsAndCoefficientBits) {
  const auto gate = MicNoiseGate::armed(-40);
  // -40 dB is a hundredth of 32767. The close threshold is about 6 dB lower, so a level hovering
  // around the opening point does not toggle the gate.
  EXPECT_NEAR(gate.open_threshold(), 327.67f, 1e-3);
  EXPECT_NEAR(gate.close_threshold(), 164.2f, 0.05);
  EXPECT_EQ(gate.state(), MicNoiseGate::State::Closed);
  struct Case {
    float tau;
    std::uint32_t bits;
  };
  // Compared bit for bit, because a tolerance could hide a change in how the coefficient is
  // computed, and the gate applies it again on every frame.
  for (const auto& c : {Case{0.005f, 0x3B884000}, Case{0.150f, 0x3911A000},
                        Case{0.001f, 0x3CA8E6C0}, Case{0.040f, 0x3A088000}}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(smoothing_coefficient(c.tau)), c.bits) << c.tau;
  }
}

TEST(NoiseGate, OpensOnAFullScaleFrameAndClosesAfterTheHold) {
  auto gate = MicNoiseGate::armed(-40);
  auto first = stereo({{32767, -32767}});
  gate.process(first);
  EXPECT_EQ(gate.state(), MicNoiseGate::State::Open);
  // The envelope rises with the 1 ms coefficient, about 0.0206, so one full-scale frame lifts it
  // from 0 to about 675.6. That is above 327.67, and the gate opens on this very frame.
  EXPECT_NEAR(gate.envelope(), 675.6f, 0.05);
  EXPECT_NEAR(gate.gain(), 0.00415802f, 1e-7);
  // The gain has made only its first step towards 1, so 32767 * 0.00415802 = 136.2 comes out as
  // 136.
  EXPECT_EQ(samples(first), (std::vector<std::int16_t>{136, -136}));

  // 50 ms of tone: gain near 1 (5 ms time constant).
  auto tone = tone_pcm(2400, 32767, 1000);
  gate.process(tone);
  EXPECT_GT(gate.gain(), 0.99f);

  // Silence: find the frame where the envelope falls below the close
  // threshold, then the gate must stay open exactly 9600 more frames.
  std::vector<std::uint8_t> one(4, 0);
  int below_at = -1;
  int closed_at = -1;
  // The bound of one second keeps a gate that never closes from looping without end; closed_at
  // then stays -1 and the check below fails.
  for (int i = 0; i < 48000 && closed_at < 0; ++i) {
    gate.process(one);
    if (below_at < 0 && gate.envelope() < gate.close_threshold()) below_at = i;
    if (gate.state() == MicNoiseGate::State::Closed) closed_at = i;
  }
  ASSERT_GE(below_at, 0);
  // 9600 frames are a hold of 200 ms, counted from the frame that fell below the threshold.
  EXPECT_EQ(closed_at - below_at, 9600);
  // Then it fades with the 150 ms constant: after 150 ms about 1/e is left.
  const float at_close = gate.gain();
  std::vector<std::uint8_t> silence(7200 * 4, 0);
  gate.process(silence);
  EXPECT_NEAR(gate.gain() / at_close, std::exp(-1.0f), 0.01);
}

TEST(NoiseGate, DisabledPassesSamplesUnchanged) {
  auto gate = MicNoiseGate::disabled();
  auto pcm = tone_pcm(480, 20000, 440);
  const auto before = pcm;
  gate.process(pcm);
  EXPECT_EQ(pcm, before);
}

/// Hands back its input plus one, and counts and keeps the frames it saw.
class FakeNetwork final : public NoiseNetwork {
 public:
  // The list is borrowed and must outlive the suppressor that owns this network.
  explicit FakeNetwork(std::vector<std::vector<float>>* seen) : seen_(seen) {}
  void process(std::span<const float, kNoiseFrameSamples> in,
               std::span<float, kNoiseFrameSamples> out) override {
    seen_->emplace_back(in.begin(), in.end());
    // The added one marks samples that went through the network and tells them apart from the
    // zeros the suppressor starts with.
    for (std::size_t i = 0; i < kNoiseFrameSamples; ++i) out[i] = in[i] + 1.0f;
  }

 private:
  std::vector<std::vector<float>>* seen_;
};

// The suppressor collects 480 frames before it calls the network, yet returns as many frames as it
// receives. This gives a constant lag of 480 frames however the input is cut.
TEST(NoiseSuppressor, FixedLagAndLouderChannelOnBoth) {
  std::vector<std::vector<float>> seen;
  NoiseSuppressor suppressor(std::make_unique<FakeNetwork>(&seen));

  // 100 frames: no network frame yet, 100 frames out, all from the initial zeros.
  std::vector<std::pair<std::int16_t, std::int16_t>> input;
  for (int i = 0; i < 1000; ++i) {
    // Right louder on odd frames (keeping its sign), left otherwise.
    input.push_back(i % 2 == 0 ? std::pair<std::int16_t, std::int16_t>(i, -1)
                               : std::pair<std::int16_t, std::int16_t>(1, -i));
  }
  auto first = stereo({input.begin(), input.begin() + 100});
  suppressor.denoise_chunk(first);
  EXPECT_EQ(first.size(), 400u);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(has_sound(first));

  // Chunks of uneven sizes: output frame k is input frame k - 480 (+1 from the network).
  std::vector<std::int16_t> out_left;
  std::vector<std::int16_t> out_right;
  // The remaining 900 frames go in as 333, 333 and 234, so the network's frame borders fall inside
  // chunks.
  for (std::size_t at = 100; at < input.size();) {
    const std::size_t n = std::min<std::size_t>(333, input.size() - at);
    auto chunk = stereo({input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + n)});
    suppressor.denoise_chunk(chunk);
    const auto s = samples(chunk);
    for (std::size_t i = 0; i < n; ++i) {
      out_left.push_back(s[2 * i]);
      out_right.push_back(s[2 * i + 1]);
    }
    at += n;
  }
  EXPECT_EQ(out_left, out_right);
  for (std::size_t k = 0; k < out_left.size(); ++k) {
    const std::size_t frame = k + 100;  // output frame index overall
    if (frame < 480) {
      EXPECT_EQ(out_left[k], 0) << frame;
      continue;
    }
    const auto& [l, r] = input[frame - 480];
    // The comparison is strict, so a tie keeps the left sample. Output frame 487 returns input
    // frame 7, (1, -7): the right one is louder and -7 + 1 = -6.
    const int louder = std::abs(r) > std::abs(l) ? r : l;
    EXPECT_EQ(out_left[k], louder + 1) << frame;
  }
  // 1000 frames fill two blocks of 480; the last 40 are still waiting and have not reached the
  // network.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][0], -1.0f);  // frame 0: the louder right sample
  EXPECT_EQ(seen[0][1], 1.0f);   // frame 1: a tie takes the left one
}

TEST(NoiseSuppressor, SpeexQuietensNoiseAfterItLearnedIt) {
  NoiseSuppressor suppressor(make_speex_network());
  // A fixed seed makes the noise repeat from run to run, so the measured reduction does not vary
  // by chance.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1500.0f);
  auto make = [&](std::size_t frames, bool with_tone) {
    std::vector<std::pair<std::int16_t, std::int16_t>> f(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      float v = noise(rng);
      if (with_tone) {
        v += 8000.0f * static_cast<float>(
                           std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000));
      }
      const auto s = round_to_i16(v);
      f[i] = {s, s};
    }
    return stereo(f);
  };
  // Measures the left channel alone, which is enough because both channels are written with the
  // same sample.
  auto rms = [](const std::vector<std::uint8_t>& pcm, std::size_t skip_frames) {
    const auto s = samples(pcm);
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip_frames * 2; i < s.size(); i += 2, ++n) {
      sum += static_cast<double>(s[i]) * s[i];
    }
    return std::sqrt(sum / static_cast<double>(n));
  };
  // One second of tone and noise lets the network adapt before anything is measured.
  auto learn = make(48000, true);
  suppressor.denoise_chunk(learn);
  auto noise_only = make(24000, false);
  // Taken before the call below, which overwrites the buffer. Skipping 4800 frames passes over the
  // 480-frame lag, where the output still belongs to the learning signal.
  const double before = rms(noise_only, 4800);
  suppressor.denoise_chunk(noise_only);
  const double after = rms(noise_only, 4800);
  // -6 dB means that the noise must fall to about half its former level.
  EXPECT_LE(20 * std::log10(after / before), -6.0) << before << " -> " << after;
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
