// The size, frame-rate, NV12-layout and rate-setting rules of the bounded
// re-encode, as tables.

#include <gtest/gtest.h>

#include <optional>

#include "app/src/commands/cloud/share_bounds.h"

namespace torvex::commands::cloud::share_transcode {
namespace {

using adapters::recording::muxer::Mp4FrameCadence;

// Feeds literal inputs to four calculations and compares the exact results, with no media file,
// device or service involved. Three of the tests loop over a table with EXPECT_EQ, so one wrong
// row does not hide the rows after it, and the streamed size or name tells which row failed. No
// test shares state with another.
TEST(FitWithinBounds, LibraryBoundsTable) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The bounds turn with the picture, a side of 0 gives the bounds themselves, and sides come out
  // even and at least 2. 3440x1440 scales by 1920/3440 to a height of 803.7, which ends at 802;
  // 7680x1 would be a quarter line high and ends at 2.
  const Case cases[] = {
      {2560, 1440, 1920, 1080},
      {1080, 1920, 1080, 1920},
      {1440, 2560, 1080, 1920},
      {3840, 1600, 1920, 800},
      {3440, 1440, 1920, 802},
      {1281, 721, 1280, 720},
      {1, 1, 2, 2},
      {0, 720, 1920, 1080},
      {1280, 0, 1920, 1080},
      {1920, 1920, 1080, 1080},
      {7680, 1, 1920, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within_bounds(c.w, c.h, 1920, 1080), (PictureSize{c.out_w, c.out_h}))
        << c.w << "x" << c.h;
  }
}

TEST(SnapFrameRate, CadenceTable) {
  // A cadence whose typical and average rates are both `rate`.
  auto steady = [](double rate) { return Mp4FrameCadence{1000, 1000 / rate, 1 / rate}; };
  struct Case {
    const char* name;
    std::optional<Mp4FrameCadence> cadence;
    std::uint32_t cap;
    std::uint32_t expected;
  };
  // The fields are sample count, total seconds and typical seconds per frame. 1000 samples in 10 s
  // average 100, yet the typical 1/120 s wins and gives 120, until a cap of 60 cuts it.
  const Case cases[] = {
      {"59.94 over 16.68 s", Mp4FrameCadence{1000, 16.68, 1 / 59.94}, 60, 60},
      {"58 snaps to 60", steady(58), 2000, 60},
      {"40 matches nothing", steady(40), 2000, 40},
      {"1500 is clamped", steady(1500), 2000, 1000},
      // 49 / 2 is exactly 24.5; the unusable median leaves the average alone.
      {"24.5 takes the lower", Mp4FrameCadence{49, 2.0, 0}, 2000, 24},
      {"mostly 120, average 100, cap 144", Mp4FrameCadence{1000, 10, 1.0 / 120}, 144, 120},
      {"mostly 120, average 100, cap 60", Mp4FrameCadence{1000, 10, 1.0 / 120}, 60, 60},
      {"no cadence", std::nullopt, 60, 60},
      {"cap 0 counts as 1", steady(30), 0, 1},
      {"no cadence and cap 0", std::nullopt, 0, 1},
      {"zero durations", Mp4FrameCadence{10, 0, 0}, 60, 60},
      {"zero samples", Mp4FrameCadence{0, 1, 0}, 60, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snap_frame_rate(c.cadence, c.cap), c.expected) << c.name;
  }
}

TEST(InferNv12Layout, StrideCandidatesAndFallback) {
  // NV12 holds a full luma plane and a chroma plane half as tall, hence 3/2 bytes per pixel.
  auto bytes = [](std::uint64_t stride, std::uint64_t rows) { return stride * rows * 3 / 2; };
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint32_t w, h;
    bool known;
    std::uint32_t stride;
    Nv12Layout expected;
  };
  // Rows follow from length * 2 / 3 / stride and may exceed the height by 16. 1920x1100 is 20 rows
  // over, so the stride is derived from the height instead: 3168000 * 2 / 3 / 1080 = 1955, rounded
  // down.
  const Case cases[] = {
      {"known stride", bytes(2048, 1088), 1920, 1080, true, 2048, {2048, 1088}},
      {"known stride, short buffer keeps the height", 100, 1920, 1080, true, 2048, {2048, 1080}},
      {"known stride below the width is ignored",
       bytes(1920, 1080),
       1920,
       1080,
       true,
       64,
       {1920, 1080}},
      {"tight", bytes(1920, 1080), 1920, 1080, false, 0, {1920, 1080}},
      {"16-aligned", bytes(656, 360), 650, 360, false, 0, {656, 360}},
      {"32-aligned", bytes(672, 360), 650, 360, false, 0, {672, 360}},
      {"64-aligned", bytes(704, 368), 650, 360, false, 0, {704, 368}},
      {"128-aligned", bytes(768, 376), 650, 360, false, 0, {768, 376}},
      {"256-aligned with extra rows", bytes(768, 376), 513, 360, false, 0, {768, 376}},
      {"tight with 16 extra rows", bytes(1920, 1096), 1920, 1080, false, 0, {1920, 1096}},
      {"too many rows: fallback", bytes(1920, 1100), 1920, 1080, false, 0, {1955, 1080}},
      {"zero sides count as 1", 3, 0, 0, false, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_nv12_layout(c.length, c.w, c.h, c.known, c.stride), c.expected) << c.name;
  }
}

// The maximum is 1.5 times the mean but stops at 2147483647, the largest signed 32-bit value; the
// mean passes through unchanged.
TEST(EncoderRateSettings, MeanMaxAndMode) {
  EncoderRateSettings settings = encoder_rate_settings(8'000'000);
  EXPECT_EQ(settings.rate_control_mode, 1u);
  EXPECT_EQ(settings.mean_bitrate, 8'000'000u);
  EXPECT_EQ(settings.max_bitrate, 12'000'000u);
  settings = encoder_rate_settings(4294967295u);
  EXPECT_EQ(settings.mean_bitrate, 4294967295u);
  EXPECT_EQ(settings.max_bitrate, 2147483647u);
}

}  // namespace
}  // namespace torvex::commands::cloud::share_transcode
