/*
 * Feeds hand-built chunks through gain, grouping, the duplicate filter, the mixed track and the
 * separate track, and reads back what an in-memory encoder received. Times are in 100 ns ticks and
 * the sound is 48 kHz stereo of 16-bit samples, so 100,000 ticks are 480 frames or 1,920 bytes.
 * The helpers make the chunks, the encoder keeps the bytes and time of each call, and the tests
 * compare the joined samples with values worked out by hand or from a reference run.
 */
#include "app/src/adapters/recording/audio/mixing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/src/adapters/recording/audio/duplicates.h"

namespace torvex::adapters::recording::audio {
namespace {

struct Call {
  // An own copy of the bytes, since the span passed to encode_pcm need not outlive the call.
  std::vector<std::uint8_t> pcm;
  std::int64_t time;
};

class RecordingEncoder : public PcmEncoder {
 public:
  std::vector<Call> calls;
  // Zero-based index of the call to refuse. The call is recorded before the check, so the refused
  // one counts in calls, and -1 matches none.
  int fail_at = -1;
  bool encode_pcm(std::span<const std::uint8_t> pcm, std::int64_t time) override {
    calls.push_back({{pcm.begin(), pcm.end()}, time});
    return static_cast<int>(calls.size()) - 1 != fail_at;
  }
  // Joins the calls into one run of little-endian samples, so the left sample of frame f sits at
  // index 2 * f, whichever call carried it.
  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> out;
    for (const auto& c : calls) {
      for (std::size_t i = 0; i + 1 < c.pcm.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(c.pcm[i] | (c.pcm[i + 1] << 8)));
      }
    }
    return out;
  }
};

std::shared_ptr<const std::string> text(const char* s) {
  return std::make_shared<const std::string>(s);
}

// Both channels get the value, low byte first: -1000 is 0xFC18 and comes out as 18 FC.
std::vector<std::uint8_t> constant(std::int64_t frames, std::int16_t value) {
  std::vector<std::uint8_t> out;
  for (std::int64_t i = 0; i < 2 * frames; ++i) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }
  return out;
}

/// A 1 kHz-ish tone with a phase, loud enough for the duplicate tests.
std::vector<std::uint8_t> sine(std::int64_t frames, double phase_frames = 0, double amp = 8000) {
  std::vector<std::uint8_t> out;
  for (std::int64_t i = 0; i < frames; ++i) {
    double v = amp * std::sin(2 * std::numbers::pi * 997.0 * (i + phase_frames) / 48000.0);
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
    for (int ch = 0; ch < 2; ++ch) {
      out.push_back(static_cast<std::uint8_t>(s));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

// The source serves as both id and label. Gain is in hundredths of a decibel, so -600 is a factor
// of 10^(-6/20), about 0.501.
AudioChunk chunk(const char* source, std::int64_t start, std::vector<std::uint8_t> pcm,
                 std::int16_t gain = 0) {
  return AudioChunk{std::move(pcm), text(source), text(source), start, gain};
}

TEST(GainRule, FactorsRoundAndClamp) {
  struct Case {
    std::int16_t gain;
    std::int16_t in;
    std::int16_t out;
  };
  // At 24 dB the factor is about 15.85, so 3000 would reach some 47,500 and stops at 32767; the
  // lowest gain rounds full scale down to 0.
  const Case cases[] = {{-600, 1000, 501},   {2400, 3000, 32767}, {2400, -3000, -32768},
                        {0, -32768, -32768}, {-600, -1000, -501}, {-32768, 32767, 0}};
  for (const auto& c : cases) {
    auto out = gained_pcm(constant(1, c.in), c.gain);
    EXPECT_EQ(static_cast<std::int16_t>(out[0] | (out[1] << 8)), c.out) << c.gain << " " << c.in;
  }
  // 0x03E8 is 1000 and becomes 501, 0x01F5; the byte without a partner is copied as it is.
  std::vector<std::uint8_t> odd = {0xE8, 0x03, 0x7F};
  EXPECT_EQ(gained_pcm(odd, -600), (std::vector<std::uint8_t>{0xF5, 0x01, 0x7F}));
}

TEST(Grouping, GroupsInFirstAppearanceAndDropsSilentOnes) {
  std::vector<AudioChunk> chunks = {
      chunk("system:console", 0, constant(480, 100)),     chunk("microphone", 0, constant(480, 0)),
      chunk("target", 0, constant(480, 1), -32768),  // silent after gain
      chunk("system:console", 100'000, constant(480, 5)), chunk("microphone", 100'000, {0, 0, 0}),
  };
  auto groups = group_sources_by_track_label(chunks);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].source_id, "system:console");
  EXPECT_EQ(groups[0].chunks.size(), 2u);
  drop_silent_audio_tracks(groups);
  ASSERT_EQ(groups.size(), 1u);  // one source left: no separate track
  chunks[4].pcm = {0, 0, 1};     // an odd last byte is sound
  // Grouping starts afresh because the earlier drop took the microphone group out of the vector.
  groups = group_sources_by_track_label(chunks);
  drop_silent_audio_tracks(groups);
  EXPECT_EQ(groups.size(), 2u);
}

TEST(MixedTrack, OneSecondBlocksOnTheBatchClock) {
  constexpr std::int64_t T = 123'456'789;
  std::vector<AudioChunk> chunks;
  // 250 chunks of 480 frames are 2.5 s: two blocks of 48,000 frames and a last one of 24,000, or
  // 96,000 bytes.
  for (int i = 0; i < 250; ++i) {
    chunks.push_back(chunk("system:console", T + i * 100'000, constant(480, 7)));
  }
  RecordingEncoder enc;
  ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
  ASSERT_EQ(enc.calls.size(), 3u);
  EXPECT_EQ(enc.calls[0].pcm.size(), 192'000u);
  EXPECT_EQ(enc.calls[0].time, T);
  EXPECT_EQ(enc.calls[1].time, T + 10'000'000);
  EXPECT_EQ(enc.calls[2].pcm.size(), 96'000u);
  EXPECT_EQ(enc.calls[2].time, T + 20'000'000);

  enc = RecordingEncoder{};
  enc.fail_at = 0;
  EXPECT_FALSE(mix_and_encode_chunks(chunks, enc));
  EXPECT_EQ(enc.calls.size(), 1u);  // nothing more after a failure
}

TEST(MixedTrack, SnappingAndBatchCuts) {
  struct Case {
    std::int64_t second_start;  // first chunk: 0..100,000 on source "a"
    const char* source;
    std::size_t frames;
  };
  // Snap: a chunk 20,000 ticks off its expected start moves onto it; the
  // first case then adds to the same frames as the first chunk.
  const Case cases[] = {
      {120'000, "system:console", 960},   // snapped to 100,000: contiguous
      {120'001, "system:console", 1056},  // keeps its time: placed at frame 576
      // 250,000 after the batch end stays in the batch, 250,001 opens a new
      // one; the gap is silence either way, so both land at frame 1,680.
      {350'000, "microphone", 2160},
      {350'001, "microphone", 2160},
  };
  for (const auto& c : cases) {
    std::vector<AudioChunk> chunks = {chunk("system:console", 0, constant(480, 10)),
                                      chunk(c.source, c.second_start, constant(480, 20))};
    RecordingEncoder enc;
    ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
    auto s = enc.samples();
    EXPECT_EQ(s.size() / 2, c.frames) << c.second_start;
    EXPECT_EQ(enc.calls.front().time, 0);
    // The output ends with the second chunk alone: 20, not a sum of 30.
    EXPECT_EQ(s.back(), 20) << c.second_start;
  }
}

TEST(MixedTrack, GapsBetweenBatchesStayOnTheClock) {
  // Two 1 s batches 3 s apart: 5 s with 3 s of zeros between.
  std::vector<AudioChunk> chunks = {chunk("system:console", 1'000'000, constant(48'000, 300)),
                                    chunk("system:console", 41'000'000, constant(48'000, 400))};
  RecordingEncoder enc;
  ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
  auto s = enc.samples();
  ASSERT_EQ(s.size(), 5u * 96'000);
  EXPECT_EQ(s[0], 300);
  EXPECT_EQ(s[96'000 - 1], 300);
  EXPECT_EQ(s[96'000], 0);
  EXPECT_EQ(s[4 * 96'000 - 1], 0);
  EXPECT_EQ(s[4 * 96'000], 400);
  // The silence is encoded too: call times advance by exactly one second right through the gap.
  for (std::size_t i = 0; i < enc.calls.size(); ++i) {
    EXPECT_EQ(enc.calls[i].time, 1'000'000 + static_cast<std::int64_t>(i) * 10'000'000);
  }
}

TEST(MixedTrack, SourcesArePlacedByTheirOwnTime) {
  // A microphone 40 ms behind the system audio starts at frame 1,920; one
  // that begins 12 s into a long batch lands at 12 s.
  struct Case {
    std::int64_t mic_start;
    std::size_t mic_frame;
  };
  for (const Case c : {Case{400'000, 1920}, Case{120'000'000, 576'000}}) {
    std::vector<AudioChunk> chunks;
    for (std::int64_t t = 0; t < 150'000'000; t += 100'000) {
      chunks.push_back(chunk("system:console", t, constant(480, 1)));
    }
    // Added last although it belongs in the middle, so only its start time can place it: 400,000
    // ticks * 48,000 / 10,000,000 is frame 1,920.
    chunks.push_back(chunk("microphone", c.mic_start, constant(480, 1000)));
    RecordingEncoder enc;
    ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
    auto s = enc.samples();
    EXPECT_EQ(s[2 * c.mic_frame - 1], 1);
    EXPECT_EQ(s[2 * c.mic_frame], 1001);
    EXPECT_EQ(s[2 * (c.mic_frame + 480) - 1], 1001);
    EXPECT_EQ(s[2 * (c.mic_frame + 480)], 1);
  }
}

TEST(MixedTrack, SumsClampOnlyWhenEmitted) {
  // Clamping after each addition would stop at 32767 and end at 2767; the wide sum goes to 60000
  // and back to 30000.
  std::vector<AudioChunk> chunks = {chunk("target", 0, constant(480, 30000)),
                                    chunk("other", 0, constant(480, 30000)),
                                    chunk("third", 0, constant(480, -30000))};
  RecordingEncoder enc;
  ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
  EXPECT_EQ(enc.samples().front(), 30000);
}

TEST(DuplicateFilter, CopiesAcrossRelatedSourcesAreMixedOnce) {
  struct Case {
    const char* first;
    const char* second;
    std::int64_t delta;
    double phase;
    int expect;  // copies in the mix
  };
  // 997 Hz has a period of about 48.14 frames, so a shift of 48 gives nearly the same wave; 50,000
  // ticks set the first pair 240 frames apart.
  const Case cases[] = {
      {"system:communications", "system:console", 50'000, 0, 1},
      {"system:console", "microphone", 0, 0, 1},
      {"system:console", "microphone", 0, 48, 1},     // a shifted copy
      {"system:console", "target", 0, 0, 2},          // not a related pair
      {"system:console", "system:console", 0, 0, 2},  // same source
  };
  for (const auto& c : cases) {
    auto a = chunk(c.first, 0, sine(960, 0));
    auto b = chunk(c.second, c.delta, sine(960, c.phase));
    std::vector<AudioChunk> chunks = {a, b};
    RecordingEncoder enc;
    ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
    // Mixed once, the output is exactly one copy of the sound.
    RecordingEncoder single;
    // In the pairs that merge, the second chunk is the one kept. With a shifted phase, equality
    // with b alone also rules out that a was kept.
    std::vector<AudioChunk> alone = {c.expect == 1 ? b : a};
    ASSERT_TRUE(mix_and_encode_chunks(alone, single));
    if (c.expect == 1) {
      EXPECT_EQ(enc.samples(), single.samples()) << c.first << "+" << c.second;
    } else {
      EXPECT_NE(enc.samples(), single.samples()) << c.first << "+" << c.second;
    }
  }
}

TEST(DuplicateFilter, ConsoleAndMicrophoneReplaceTheirCopies) {
  // Same signal, the copy kept is the preferred source's: tell them apart by gain.
  auto comms = chunk("system:communications", 0, sine(960), -600);
  auto console = chunk("system:console", 10'000, sine(960));
  std::vector<AudioChunk> chunks = {comms, console};
  RecordingEncoder enc;
  ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
  auto plain = sine(960);
  // The console copy takes the communications one's place, with its own time.
  auto s = enc.samples();
  // 10,000 ticks are 48 frames: had the dropped chunk still set the start, the output would be
  // 1,008 frames long.
  EXPECT_EQ(s.size(), 2u * 960);
  EXPECT_EQ(s[4], static_cast<std::int16_t>(plain[8] | (plain[9] << 8)));
  EXPECT_EQ(enc.calls.front().time, 10'000);

  auto system = chunk("system:console", 0, sine(960));
  // The microphone copy is the quieter one and still wins, so the choice goes by source and not by
  // level.
  auto mic = chunk("microphone", 0, sine(960), -600);
  chunks = {system, mic};
  enc = RecordingEncoder{};
  ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
  auto half = gained_pcm(sine(960), -600);
  EXPECT_EQ(enc.samples()[4], static_cast<std::int16_t>(half[8] | (half[9] << 8)));
}

TEST(DuplicateFilter, LargeBatchesSkipTheFilter) {
  for (std::size_t n : {512u, 513u}) {
    std::vector<AudioChunk> chunks;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      // Starts 200,000 ticks apart leave gaps of 100,000, too short to open a new batch, so all n
      // chunks are counted together. Each filler adds 1 to the frames it covers.
      chunks.push_back(chunk("target", static_cast<std::int64_t>(i) * 200'000, constant(480, 1)));
    }
    chunks.push_back(chunk("system:console", 0, sine(960)));
    chunks.push_back(chunk("system:communications", 0, sine(960)));
    RecordingEncoder enc;
    ASSERT_TRUE(mix_and_encode_chunks(chunks, enc));
    auto plain = sine(960);
    std::int32_t one = static_cast<std::int16_t>(plain[8] | (plain[9] << 8));
    // With 512 chunks the filter still runs and one copy is left; with 513 both are summed.
    EXPECT_EQ(enc.samples()[4], n == 512 ? one + 1 : std::clamp(2 * one + 1, -32768, 32767)) << n;
  }
}

TEST(DuplicateFilter, SimilarityNeedsLoudCorrelatedRuns) {
  std::vector<std::int16_t> loud(480, 1000);
  std::vector<std::int16_t> quiet(480, 500);
  std::vector<std::int16_t> neg(480, -1000);
  for (std::size_t i = 0; i < 480; i += 2) {
    loud[i] = -1000;
    neg[i] = 1000;
  }
  // Being identical is not enough: the run at 500 fails against itself, and an inverted copy fails
  // although it is as loud as the original.
  EXPECT_TRUE(similar_runs(loud, loud));
  EXPECT_FALSE(similar_runs(quiet, quiet));
  EXPECT_FALSE(similar_runs(loud, neg));
  EXPECT_TRUE(related_sources("microphone", "system:console"));
  EXPECT_FALSE(related_sources("microphone", "target"));
}

TEST(SeparateTrack, SortedTrimmedAndGapFilled) {
  std::vector<AudioChunk> chunks = {
      chunk("microphone", 30'000'000, constant(480, 3)),  // after a 2 s gap
      chunk("microphone", 0, constant(48'000, 1)),
      chunk("microphone", 9'950'000, constant(480, 2), -600),  // overlaps by 50 ms... 240 frames
  };
  // The group points into chunks, out of time order, so chunks must not be resized while the group
  // is in use.
  SourceGroup group{"microphone", "Microphone", {&chunks[0], &chunks[1], &chunks[2]}};
  RecordingEncoder enc;
  ASSERT_TRUE(encode_chunks_with_gain(group, enc));
  // The 3.01 s come in three calls, so this path does not cut its output into one-second blocks.
  ASSERT_EQ(enc.calls.size(), 3u);
  EXPECT_EQ(enc.calls[0].time, 0);
  auto s = enc.samples();
  // 1 s, then the 240 frames of the overlapping chunk that lie after it, then
  // zeros to 3 s, then the last chunk.
  ASSERT_EQ(s.size(), 2u * (144'000 + 480));
  EXPECT_EQ(s[2 * 48'000 - 1], 1);
  EXPECT_EQ(s[2 * 48'000], 1);  // gain -600 on 2 rounds to 1
  EXPECT_EQ(s[2 * 48'240], 0);
  EXPECT_EQ(s[2 * 144'000], 3);

  enc = RecordingEncoder{};
  enc.fail_at = 1;
  EXPECT_FALSE(encode_chunks_with_gain(group, enc));
  EXPECT_EQ(enc.calls.size(), 2u);
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
