/*
 * Tables of cases check how capture timestamps become frame durations and clip time ranges, and
 * how a constant rate takes over when they cannot. Timestamps count units of 100 ns, 10,000,000 to
 * the second, while measured durations are ticks of a 90 kHz clock. A helper turns lists of stamps
 * into segments that go straight to the timing functions, so no video is parsed. Extreme inputs
 * check that the arithmetic saturates instead of wrapping.
 */
#include "app/src/adapters/recording/muxer/cadence.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/test_support.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Each inner list becomes one segment, in the given order, and an empty list gives a segment
// without timestamps. All segments get the same fps, which the range test needs for the step after
// a lone frame.
std::vector<RingSegment> segments_with(std::vector<std::vector<std::int64_t>> stamps,
                                       std::uint32_t fps = 30) {
  std::vector<RingSegment> out;
  for (auto& s : stamps) {
    RingSegment seg;
    seg.frame_timestamps = std::move(s);
    seg.fps = fps;
    out.push_back(std::move(seg));
  }
  return out;
}

TEST(FrameCadence, DurationsFromCaptureTimestamps) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::int64_t>> stamps;
    std::size_t frames;
    std::uint32_t fallback;
    std::vector<std::uint32_t> durations;
  };
  // A spacing is scaled by 90000 / 10,000,000 and rounded to the nearest tick: 166666 units are
  // 1499.994 ticks, so 1500. Spacings count across a segment boundary too, so 330000 to 670000
  // gives 3060. Results stay between 1 and 4294967295.
  const Case cases[] = {
      {"the last frame repeats the previous spacing",
       {{0, 166667, 333333, 500000}},
       4,
       60,
       {1500, 1500, 1500, 1500}},
      {"one frame takes the fallback rate", {{1000}}, 1, 30, {3000}},
      {"a repeated frame becomes one tick", {{0, 0, 333333}}, 3, 30, {1, 3000, 3000}},
      {"jittered spacing across segments",
       {{0, 330000}, {670000, 1000000}},
       4,
       30,
       {2970, 3060, 2970, 2970}},
      {"backwards time counts as one tick", {{1000, 500}}, 2, 30, {1, 1}},
      {"a spacing beyond 32 bits of ticks is capped",
       {{0, kI64Max}},
       2,
       30,
       {4294967295u, 4294967295u}},
      {"saturating subtraction",
       {{std::numeric_limits<std::int64_t>::min(), kI64Max}},
       2,
       30,
       {4294967295u, 4294967295u}},
  };
  for (const auto& c : cases) {
    auto timing = frame_cadence(segments_with(c.stamps), c.frames, c.fallback);
    EXPECT_EQ(timing.timescale, 90000u) << c.name;
    EXPECT_EQ(timing.durations, c.durations) << c.name;
  }
}

TEST(FrameCadence, CountMismatchFallsBackToConstantRateAndSaysSo) {
  log::Capture cap;
  const char* message =
      "falling back to CFR mux timing because sidecar WGC timestamp count did not match parsed "
      "frames";
  // Four stamps cannot be paired with five frames, so the fallback rate itself becomes the clock:
  // timescale 24, one tick per frame.
  auto timing = frame_cadence(segments_with({{0, 1, 2, 3}}), 5, 24);
  EXPECT_EQ(timing.timescale, 24u);
  EXPECT_EQ(timing.durations, std::vector<std::uint32_t>(5, 1));
  EXPECT_EQ(cap.field(message, "timestamp_count"), "4");
  EXPECT_EQ(cap.field(message, "frame_count"), "5");
  ASSERT_EQ(cap.find(message).size(), 1u);
  EXPECT_EQ(cap.find(message)[0].level, log::Level::Debug);
  EXPECT_EQ(cap.find(message)[0].target, "torvex_desktop_lib::adapters::recording::muxer");

  // Without any timestamp the fallback is silent.
  log::Capture quiet;
  // A fallback rate of 0 is raised to 1, which keeps the timescale usable.
  auto silent = frame_cadence(segments_with({{}}), 3, 0);
  EXPECT_EQ(silent.timescale, 1u);
  EXPECT_EQ(silent.durations.size(), 3u);
  EXPECT_TRUE(quiet.find(message).empty());
}

TEST(FrameCadence, FallbackRateRoundsHalfUp) {
  struct Case {
    std::uint64_t frames;
    std::uint32_t seconds;
    std::uint32_t fps;
    std::uint32_t rate;
  };
  // Frames are divided by seconds and rounded: 594 / 10 gives 59 and 5 / 2 gives 3. Zero seconds
  // count as one, and a rate of 0 becomes 1. A rate too large for 32 bits gives way to fps, itself
  // at least 1.
  const Case cases[] = {
      {600, 10, 30, 60}, {599, 10, 30, 60}, {594, 10, 30, 59},       {0, 10, 30, 1},
      {7, 0, 30, 7},     {5, 2, 30, 3},     {1ull << 33, 1, 25, 25}, {1ull << 33, 1, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_frame_rate(c.frames, c.seconds, c.fps), c.rate)
        << c.frames << " frames over " << c.seconds << " s";
  }
}

TEST(SegmentTimeRange, WindowOrFramesPlusOneStep) {
  struct Case {
    const char* name;
    std::int64_t window_start;
    std::int64_t window_end;
    std::vector<std::vector<std::int64_t>> stamps;
    std::uint32_t fps;
    std::optional<TimeRange> range;
  };
  // The window counts when its end lies after its start, so 5 to 5 turns to the frames. The end is
  // then the last stamp plus the last spacing, 333333 + 333333 = 666666, or plus one frame at fps
  // when there is a single stamp. It lands at least one unit after the start unless the clock's
  // end stops it.
  const Case cases[] = {
      {"the requested window wins", 100, 900, {{0, 333333}}, 30, TimeRange{100, 900}},
      {"two frames", 0, 0, {{0, 333333}}, 30, TimeRange{0, 666666}},
      {"one frame from a 30 fps segment", 0, 0, {{1000}}, 30, TimeRange{1000, 334333}},
      {"one frame at fps 0", 5, 5, {{0}}, 0, TimeRange{0, 10000000}},
      {"equal frames still give one tick", 0, 0, {{50, 50}}, 30, TimeRange{50, 51}},
      {"backwards frames end one tick after the start", 0, 0, {{100, 50}}, 30, TimeRange{100, 101}},
      {"saturates at the clock's end",
       0,
       0,
       {{kI64Max - 1, kI64Max}},
       30,
       TimeRange{kI64Max - 1, kI64Max}},
      {"no timestamps", 0, 0, {{}, {}}, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    ClipSelection sel;
    sel.window_start = c.window_start;
    sel.window_end = c.window_end;
    sel.segments = segments_with(c.stamps, c.fps);
    EXPECT_EQ(segment_time_range(sel), c.range) << c.name;
  }
}

TEST(SaturatingEndTime, NegativeDurationsEndAtTheStart) {
  EXPECT_EQ(saturating_end_time(100, -5), 100);
  EXPECT_EQ(saturating_end_time(100, 20), 120);
  EXPECT_EQ(saturating_end_time(kI64Max - 1, 10), kI64Max);
}

TEST(Mp4FrameCadence, DebugTextShowsFloatsWithAFraction) {
  EXPECT_EQ(debug_text({600, 10.0, 1.0 / 60.0}),
            "Mp4FrameCadence { sample_count: 600, duration_seconds: 10.0, "
            "median_frame_seconds: 0.016666666666666666 }");
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
