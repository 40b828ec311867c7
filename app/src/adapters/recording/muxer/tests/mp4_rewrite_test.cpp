/*
 * Checks how samples taken from a source MP4 are written into a new file, for HEVC and H.264 video
 * with any number of audio tracks. Helpers build tracks and samples in memory, the rewrite
 * consumes a file sink, and the finished file is read back and walked as a tree of boxes. The
 * checks then read single table fields at fixed payload offsets.
 */
#include "app/src/adapters/recording/muxer/mp4_rewrite.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::BoxNode;
using test::TempHome;
using Strings = std::vector<std::string>;

// Only the first sample is a sync sample, sizes grow by one byte from 10, and samples beyond the
// end of `offsets` get offset 0.
std::vector<SourceSample> samples(std::size_t n, std::uint32_t duration,
                                  std::vector<std::int32_t> offsets = {}) {
  std::vector<SourceSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    SourceSample s;
    s.duration = duration;
    s.is_sync = i == 0;
    s.composition_offset = i < offsets.size() ? offsets[i] : 0;
    s.data = SampleData(Bytes(10 + i, static_cast<std::uint8_t>(i)));
    out.push_back(std::move(s));
  }
  return out;
}

SourceVideoTrack hevc_track() {
  SourceVideoTrack t;
  t.codec = SourceCodec::Hevc;
  t.track_id = 1;
  t.timescale = 90000;
  t.width = 320;
  t.height = 240;
  t.config = *parse_hvcc(test::sample_hvcc());
  return t;
}

// `n` packets of 1024 ticks at 48 kHz, each marked as a sync sample; with 0 the track exists but
// is empty.
RewriteAudioTrack audio_track(std::size_t n) {
  RewriteAudioTrack a;
  a.timescale = 48000;
  a.channel_count = 2;
  a.samples = samples(n, 1024);
  for (auto& s : a.samples) s.is_sync = true;
  return a;
}

class RewriteTest : public ::testing::Test {
 protected:
  Bytes write_hevc(std::span<const SourceSample> video, std::span<const RewriteAudioTrack> audio) {
    auto file = FileSink::create(home_.path("out.mp4"));
    // EXPECT rather than ASSERT, since gtest's fatal checks need a function that returns void.
    EXPECT_TRUE(file);
    auto r = rewrite_hevc_from_mp4(hevc_track(), video, audio, std::move(*file));
    EXPECT_TRUE(r) << r.error().display();
    return test::read_file(home_.path("out.mp4"));
  }
  TempHome home_;
};

TEST_F(RewriteTest, HevcKeepsCompositionOffsetsInACtts) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> offsets;
    int ctts_version;  // -1: no ctts
  };
  // Version 0 of ctts holds unsigned offsets, so a negative one calls for version 1. Without any
  // offset the box is left out.
  const Case cases[] = {
      {"no offsets", {}, -1},
      {"B-frames", {6000, 0, 3000, 0}, 0},
      {"negative", {0, -3000, 3000, 0}, 1},
  };
  for (const auto& c : cases) {
    const Bytes bytes = write_hevc(samples(4, 3000, c.offsets), {});
    const auto top = test::walk_boxes(bytes);
    ASSERT_EQ(top.size(), 3u) << c.name;
    EXPECT_EQ(top[0].type + top[1].type + top[2].type, "ftypmdatmoov") << c.name;
    const BoxNode* stbl = test::find_box(top, "moov/trak/mdia/minf/stbl");
    ASSERT_NE(stbl, nullptr);
    // The first chunk begins right after ftyp and the 8-byte mdat header.
    EXPECT_EQ(test::be32(stbl->child("stco")->payload(), 8), top[0].size + 8) << c.name;
    const Strings types = stbl->child_types();
    if (c.ctts_version < 0) {
      EXPECT_EQ(types, (Strings{"stsd", "stts", "stsc", "stsz", "stco", "stss"})) << c.name;
      continue;
    }
    EXPECT_EQ(types, (Strings{"stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss"})) << c.name;
    const auto ctts = stbl->child("ctts")->payload();
    EXPECT_EQ(ctts[0], c.ctts_version) << c.name;
    // No two neighbouring offsets are equal in these cases, so four samples make four runs.
    EXPECT_EQ(test::be32(ctts, 4), 4u) << c.name;  // runs
    // After 8 bytes of version, flags and count, each run takes 8 bytes, count then offset. Byte
    // 20 is thus the second run's offset, -3000 in the negative case.
    EXPECT_EQ(static_cast<std::int32_t>(test::be32(ctts, 8 + 4 + 8)), c.offsets[1]) << c.name;
  }
}

TEST_F(RewriteTest, H264SkipsEmptyAudioAndTakesTheLongestTrack) {
  SourceVideoTrack video;
  video.timescale = 90000;
  video.width = 320;
  video.height = 240;
  video.config = H264DecoderConfig{{0x67, 0x42, 0, 0x1E}, {0x68, 0xCE}};
  // Video 0.1 s; the third audio track runs 0.5 s.
  const std::vector<RewriteAudioTrack> audio = {audio_track(2), audio_track(0), audio_track(24)};
  auto file = FileSink::create(home_.path("h264.mp4"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(
      rewrite_h264_from_mp4(video, samples(3, 3000, {3000, 0, 0}), audio, std::move(*file)));
  const Bytes bytes = test::read_file(home_.path("h264.mp4"));
  const auto top = test::walk_boxes(bytes);
  std::vector<std::uint32_t> ids;
  for (const BoxNode* tkhd : test::find_all(top, "tkhd"))
    ids.push_back(test::be32(tkhd->payload(), 12));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  // 24 × 1024 / 48000 is 0.512 s, so the movie duration follows the longest audio track, not the
  // video.
  EXPECT_EQ(test::be32(test::find_box(top, "moov/mvhd")->payload(), 16), 512u);
  // Only the video has composition offsets, so the audio tracks get no ctts.
  EXPECT_EQ(test::find_all(top, "ctts").size(), 1u);

  SourceVideoTrack no_pps = video;
  no_pps.config = H264DecoderConfig{{0x67}, {}};
  // Replaces the earlier output, which has already been read into `bytes`.
  auto again = FileSink::create(home_.path("h264.mp4"));
  EXPECT_EQ(rewrite_h264_from_mp4(no_pps, samples(1, 1), {}, std::move(*again)).error().display(),
            "invalid H.264 elementary stream: missing PPS in source MP4");
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
