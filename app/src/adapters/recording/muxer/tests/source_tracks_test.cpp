/*
 * Checks how an MP4 segment is parsed into track facts and samples. Most tests build small
 * synthetic files in memory, read them with read_mp4_segment, and hand the reader on to get codec,
 * audio and frame-rate facts or a track's timed samples. Others feed parse_hvcc directly, or
 * overwrite table counts at fixed distances from a box type. The last test reads an encoded HEVC
 * file as it is and again with its sample entry renamed.
 */
#include "app/src/adapters/recording/muxer/source_tracks.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::SyntheticFile;
using test::SyntheticTrack;

// Returns the offset of the 4-character type, not of the box start: the size field lies 4 bytes
// before it, and the first field after version and flags lies at +8. This is a plain byte search
// that takes the first match in the file. With no match it records a test failure and returns 0.
std::size_t find_type(const Bytes& f, std::string_view type) {
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(&f[i]), 4) == type) return i;
  }
  ADD_FAILURE() << "no " << type;
  return 0;
}

// Writes big-endian, as MP4 fields are stored, and replaces four bytes in place, so no box moves.
void set_u32(Bytes& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Keeps stts and the media duration in step with the sample count: 3 samples of 3000 ticks are
// 9000 ticks, which is 0.1 s at 90 kHz or 30 frames per second.
SyntheticTrack small_video(std::uint32_t samples = 3) {
  SyntheticTrack t{.sample_count = samples};
  t.stts = {{samples, 3000}};
  t.media_duration = std::uint64_t{samples} * 3000;
  return t;
}

TEST(SourceTracks, HvccFieldsAndDefects) {
  auto config = parse_hvcc(test::sample_hvcc());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->vps, (Bytes{0x40, 0x01, 0x0C}));
  EXPECT_EQ(config->pps, (Bytes{0x44, 0x01, 0xC1}));
  EXPECT_EQ(config->profile.general_profile_idc, 1);
  EXPECT_EQ(config->profile.general_profile_compatibility_flags, 0x60000000u);
  EXPECT_EQ(config->profile.general_constraint_indicator_flags, 0x900000000000u);
  EXPECT_EQ(config->profile.general_level_idc, 90);
  EXPECT_EQ(config->profile.chroma_format_idc, 1);
  EXPECT_EQ(config->profile.num_temporal_layers, 1);  // stored as 0
  EXPECT_EQ(config->profile.temporal_id_nested, 1);

  // Byte 22 is the array count and the arrays start at 23. With 3-byte NAL units an array takes 8
  // bytes (type 1, count 2, length 2, NAL 3), so the VPS, SPS and PPS arrays begin at 23, 31 and
  // 39.
  const Bytes good = test::sample_hvcc();
  struct Case {
    const char* name;
    Bytes payload;
    const char* text;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Reuses the 23 fixed bytes and appends the arrays by hand; byte 22 has to match the three
  // arrays that follow.
  Bytes two_sps = Bytes(good.begin(), good.begin() + 23);
  two_sps[22] = 3;
  // The low six bits of the first byte are the NAL type: 0xA0 is 32 (VPS), 0xA1 is 33 (SPS) and
  // 0xA2 is 34 (PPS).
  for (auto [type, nal] : std::vector<std::pair<std::uint8_t, Bytes>>{
           {0xA2, {0x44, 1}}, {0xA1, {0x42, 1}}, {0xA0, {0x40, 1}}}) {
    put_u8(two_sps, type);
    put_u16(two_sps, type == 0xA1 ? 2 : 1);
    put_u16(two_sps, 2);
    put_bytes(two_sps, nal);
    if (type == 0xA1) {
      put_u16(two_sps, 2);
      put_bytes(two_sps, Bytes{0x42, 9});
    }
  }
  // The cuts end inside different fields: 24 bytes leave one of three array header bytes, 27 leave
  // one of two length bytes, and dropping the last byte shortens the PPS. 0xA3 is NAL type 35, not
  // a parameter set, so the set it replaces counts as missing.
  const std::vector<Case> cases = {
      {"22 bytes", Bytes(good.begin(), good.begin() + 22), "hvcC payload is too short"},
      {"version 0", with(0, 0), "unsupported hvcC configuration version"},
      {"no arrays", with(22, 0), "hvcC missing VPS"},
      {"cut in an array header", Bytes(good.begin(), good.begin() + 24),
       "truncated hvcC array header"},
      {"cut in a NAL length", Bytes(good.begin(), good.begin() + 27), "truncated hvcC NAL length"},
      {"NAL past the end", Bytes(good.begin(), good.end() - 1), "truncated hvcC NAL payload"},
      {"no SPS array", with(31, 0xA3), "hvcC missing SPS"},
      {"no PPS array", with(39, 0xA3), "hvcC missing PPS"},
  };
  for (const auto& c : cases) {
    auto r = parse_hvcc(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), std::string("invalid HEVC elementary stream: ") + c.text)
        << c.name;
  }
  auto first_kept = parse_hvcc(two_sps);  // PPS before VPS, two SPS
  ASSERT_TRUE(first_kept) << first_kept.error().display();
  EXPECT_EQ(first_kept->sps, (Bytes{0x42, 1}));
}

TEST(SourceTracks, TrackFactsFromTheTables) {
  SyntheticTrack hevc = small_video();
  hevc.entry = "hvc1";
  hevc.hvcc = test::sample_hvcc();
  hevc.track_id = 1;
  SyntheticTrack h264 = small_video();
  h264.track_id = 2;
  SyntheticTrack audio{.entry = "mp4a", .track_id = 3, .timescale = 48000, .sample_count = 2};
  audio.stts = {{2, 1024}};
  audio.asc = std::array<std::uint8_t, 2>{0x16, 0x80};  // AAC LC, index 13, config 0
  SyntheticTrack bare_audio = audio;
  bare_audio.track_id = 4;
  bare_audio.asc.reset();

  auto reader = read_mp4_segment(test::synthetic_mp4({.tracks = {h264, hevc, audio, bare_audio}}));
  ASSERT_TRUE(reader) << reader.error().display();
  // The facts call needs the raw bytes besides the reader because the hvcC box is looked up in
  // them; the HEVC case with empty bytes below fails for that reason.
  const Bytes file = test::synthetic_mp4({.tracks = {h264, hevc, audio, bare_audio}});
  auto track = read_mp4_tracks_in_bytes(*reader, file);
  ASSERT_TRUE(track) << track.error().display();
  EXPECT_EQ(track->codec, SourceCodec::Hevc);  // smallest id among the video tracks
  EXPECT_EQ(track->track_id, 1u);
  EXPECT_EQ(track->width, 320);
  ASSERT_EQ(track->audio_tracks.size(), 2u);
  const SourceAudioTrack& a = track->audio_tracks[0];
  // Index 13 and config 0 from the ASC do not come through: the result is index 3 (48 kHz) and 2
  // channels, the same as for the track without an ASC. Of the compared facts only the bitrate
  // differs.
  EXPECT_EQ(std::tuple(a.track_id, a.object_type, a.freq_index, a.channel_config, a.avg_bitrate),
            std::tuple(3u, 2, 3, 2, 96000u));
  const SourceAudioTrack& b = track->audio_tracks[1];
  EXPECT_EQ(std::tuple(b.object_type, b.freq_index, b.channel_config, b.avg_bitrate),
            std::tuple(2, 3, 2, 0u));

  // Frame rate from the media duration: below 1 ms gives 1.
  struct RateCase {
    std::uint64_t media_duration;
    std::uint32_t frame_rate;
  };
  // Three samples over 9000 ticks (100 ms) give 3 × 1000 / 100 = 30, and over 90000 ticks (1000
  // ms) give 3. 89 ticks are about 0.99 ms, just under the limit.
  for (auto c : {RateCase{9000, 30}, RateCase{89, 1}, RateCase{90000, 3}}) {
    SyntheticTrack v = small_video();
    v.media_duration = c.media_duration;
    auto r = read_mp4_segment(test::synthetic_mp4({.tracks = {v}}));
    ASSERT_TRUE(r);
    auto facts = read_mp4_tracks_in_bytes(*r, {});
    ASSERT_TRUE(facts) << facts.error().display();
    EXPECT_EQ(facts->frame_rate, c.frame_rate) << c.media_duration;
    EXPECT_EQ(facts->codec, SourceCodec::H264);
  }

  auto only_audio = read_mp4_segment(test::synthetic_mp4({.tracks = {audio}}));
  ASSERT_TRUE(only_audio);
  EXPECT_EQ(read_mp4_tracks_in_bytes(*only_audio, {}).error().display(),
            "muxing unsupported for native trim currently supports H.264 and HEVC video tracks "
            "only");
  auto no_hvcc_file = test::synthetic_mp4({.tracks = {hevc}});
  auto no_hvcc = read_mp4_segment(no_hvcc_file);
  ASSERT_TRUE(no_hvcc);
  EXPECT_EQ(read_mp4_tracks_in_bytes(*no_hvcc, {}).error().display(),
            "invalid HEVC elementary stream: source MP4 is missing hvcC box");
  // Seven bytes cannot hold even one 8-byte box header.
  EXPECT_EQ(read_mp4_segment(Bytes(7, 0)).error().kind(), Mp4MuxError::Kind::Writer);
}

TEST(SourceTracks, SampleTimingAndSyncFlags) {
  SyntheticTrack v = small_video(4);
  v.stts = {{2, 3000}, {2, 1500}};
  v.ctts = {{1, 6000}, {1, -3000}, {2, 0}};
  // stss numbers samples from 1, so these entries mark indexes 0 and 2. Decode times are running
  // sums of the stts durations: 0, 3000, 6000, 7500.
  v.stss = std::vector<std::uint32_t>{1, 3};
  v.fill = 7;
  SyntheticTrack plain = small_video(2);
  plain.track_id = 2;
  auto reader = read_mp4_segment(test::synthetic_mp4({.tracks = {v, plain}}));
  ASSERT_TRUE(reader) << reader.error().display();
  auto samples = read_track_samples(*reader, 1);
  ASSERT_TRUE(samples) << samples.error().display();
  ASSERT_EQ(samples->size(), 4u);
  const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::int32_t, bool>> expect = {
      {0, 3000, 6000, true},
      {3000, 3000, -3000, false},
      {6000, 1500, 0, true},
      {7500, 1500, 0, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    const SourceSample& s = (*samples)[i];
    EXPECT_EQ(std::tuple(s.decode_time, s.duration, s.composition_offset, s.is_sync), expect[i])
        << i;
    EXPECT_EQ(s.data, Bytes(16, 7));
  }
  auto no_stss = read_track_samples(*reader, 2);
  ASSERT_TRUE(no_stss);
  for (const auto& s : *no_stss) EXPECT_TRUE(s.is_sync && s.composition_offset == 0);
  EXPECT_EQ(read_track_samples(*reader, 9).error().kind(), Mp4MuxError::Kind::Writer);
}

// Tables that declare more entries than their boxes or the file can hold are
// refused before anything is reserved for them.
TEST(SourceTracks, CraftedCountsAreRefusedBeforeAllocation) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> craft;
  };
  // From the type field, stsz has its constant size at +8 and its sample count at +12; the other
  // tables have their entry count at +8. A constant-size stsz carries no per-sample table, so its
  // box length puts no limit on the count. The stts table does: it covers 3 samples here, and 4 is
  // the smallest count beyond it.
  const std::vector<Case> cases = {
      {"constant-size stsz of 4 billion samples",
       [](Bytes& f) {
         const std::size_t at = find_type(f, "stsz");
         set_u32(f, at + 8, 1);
         set_u32(f, at + 12, 0xFFFFFFF0u);
       }},
      {"constant-size stsz beyond stts coverage",
       [](Bytes& f) {
         const std::size_t at = find_type(f, "stsz");
         set_u32(f, at + 8, 1);
         set_u32(f, at + 12, 4);
       }},
      {"stsz table longer than its box",
       [](Bytes& f) { set_u32(f, find_type(f, "stsz") + 12, 0x40000000u); }},
      {"stts entries beyond its box",
       [](Bytes& f) { set_u32(f, find_type(f, "stts") + 8, 0x20000000u); }},
      {"stsc entries beyond its box",
       [](Bytes& f) { set_u32(f, find_type(f, "stsc") + 8, 0x20000000u); }},
      {"ctts entries beyond its box",
       [](Bytes& f) { set_u32(f, find_type(f, "ctts") + 8, 0x20000000u); }},
      {"stco entries beyond its box",
       [](Bytes& f) { set_u32(f, find_type(f, "stco") + 8, 0x20000000u); }},
  };
  // 0x40000000 entries of 4 bytes, or 0x20000000 of 8, come to 2^32 bytes, a product that would
  // wrap to 0 in 32-bit arithmetic and then pass a size check.
  SyntheticTrack v = small_video();
  // Gives the ctts case a table to damage.
  v.ctts = {{3, 0}};
  for (const auto& c : cases) {
    Bytes file = test::synthetic_mp4({.tracks = {v}});
    c.craft(file);
    auto reader = read_mp4_segment(std::move(file));
    ASSERT_FALSE(reader) << c.name;
    EXPECT_EQ(reader.error().kind(), Mp4MuxError::Kind::Writer) << c.name;
  }
}

TEST(SourceTracks, RealFilesReadAlikeWithEitherTag) {
  test::TempHome home;
  const auto& src = test::hevc_bframes_mp4();
  const Bytes bytes = test::read_file(src);
  auto reader = read_mp4_segment(bytes);
  ASSERT_TRUE(reader) << reader.error().display();
  auto from_file = read_mp4_tracks(*reader, src);
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(from_file->codec, SourceCodec::Hevc);
  EXPECT_EQ(from_file->width, 320);
  EXPECT_EQ(from_file->frame_rate, 30u);
  ASSERT_EQ(from_file->audio_tracks.size(), 1u);
  EXPECT_EQ(from_file->audio_tracks[0].freq_index, 3);

  // The two tags have the same length, so changing the middle letters in place leaves box sizes
  // and sample offsets valid.
  Bytes hev1 = bytes;
  for (std::size_t i = 0; i + 4 <= hev1.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(&hev1[i]), 4) == "hvc1") {
      hev1[i + 1] = 'e';
      hev1[i + 2] = 'v';
    }
  }
  const auto hev1_path = home.path("hev1.mp4");
  test::write_file(hev1_path, hev1);
  auto other = read_mp4_segment(hev1);
  ASSERT_TRUE(other);
  auto facts = read_mp4_tracks(*other, hev1_path);
  ASSERT_TRUE(facts);
  EXPECT_EQ(std::get<HevcDecoderConfig>(facts->config).sps,
            std::get<HevcDecoderConfig>(from_file->config).sps);
  auto samples = read_track_samples(*reader, from_file->track_id);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), 300u);
  // B-frames are stored out of display order, so some offsets must be non-zero; all zeros would
  // mean the ctts table was lost.
  EXPECT_TRUE(std::any_of(samples->begin(), samples->end(),
                          [](const SourceSample& s) { return s.composition_offset != 0; }));
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
