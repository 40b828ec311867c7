#include "app/src/adapters/recording/muxer/annexb.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::hex_bytes;
using test::hex_of;

// H.264 units: SPS, PPS, SEI, an IDR and a P slice with first_mb_in_slice 0
// (a leading 1 bit), the same with first_mb_in_slice 396, a delimiter.
constexpr const char* kSps = "6742001eab";
constexpr const char* kPps = "68ce3880";
constexpr const char* kSei = "0605ff";
constexpr const char* kIdr0 = "6588842100";
constexpr const char* kIdr396 = "6500c680";
constexpr const char* kP0 = "419a0102";
constexpr const char* kP396 = "4100c680";
constexpr const char* kAud = "09f0";

Bytes annexb(const std::vector<std::string>& units) {
  Bytes out;
  for (const auto& u : units) {
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    const Bytes nal = hex_bytes(u);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

ClipSelection selection_of(const std::vector<Bytes>& segments, std::string_view label,
                           bool finalized = false) {
  ClipSelection sel;
  for (const auto& s : segments)
    sel.segments.push_back(test::memory_segment(s, label, {}, finalized));
  return sel;
}

struct AuView {
  std::vector<std::string> nals;
  bool sync;
  bool operator==(const AuView&) const = default;
};

std::vector<AuView> view(const std::vector<AccessUnit>& aus) {
  std::vector<AuView> out;
  for (const auto& au : aus) {
    AuView v{{}, au.is_sync};
    for (const auto& n : au.nal_units) v.nals.push_back(hex_of(n.bytes()));
    out.push_back(v);
  }
  return out;
}

void PrintTo(const AuView& v, std::ostream* os) {
  *os << (v.sync ? "sync[" : "[");
  for (const auto& n : v.nals) *os << n << " ";
  *os << "]";
}

TEST(AnnexBH264, AccessUnitsFromNalSequences) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> segments;
    std::vector<AuView> expected;
  };
  const Case cases[] = {
      {"SEI, SPS and PPS before an IDR: SEI first, then the sets, then the slice",
       {{kSps, kPps, kSei, kIdr0, kP0}},
       {{{kSei, kSps, kPps, kIdr0}, true}, {{kP0}, false}}},
      {"slices with first_mb_in_slice 0 then 396 share a picture; 0 starts the next",
       {{kSps, kPps, kIdr0, kIdr396, kIdr0}},
       {{{kSps, kPps, kIdr0, kIdr396}, true}, {{kSps, kPps, kIdr0}, true}}},
      {"the delimiter is dropped and closes the picture",
       {{kSps, kPps, kIdr0, kAud, kP396}},
       {{{kSps, kPps, kIdr0}, true}, {{kP396}, false}}},
      {"a picture continues into the next segment",
       {{kSps, kPps, kIdr0}, {kIdr396, kP0}},
       {{{kSps, kPps, kIdr0, kIdr396}, true}, {{kP0}, false}}},
      {"trailing SEI after the last slice belongs to no access unit",
       {{kSps, kPps, kIdr0}, {kP0, kSei}},
       {{{kSps, kPps, kIdr0}, true}, {{kP0}, false}}},
      {"a one-byte slice starts a new picture",
       {{kSps, kPps, kIdr0, "41"}},
       {{{kSps, kPps, kIdr0}, true}, {{"41"}, false}}},
      {"repeated identical parameter sets are not duplicated",
       {{kSps, kPps, kIdr0}, {kSps, kPps, kIdr0}},
       {{{kSps, kPps, kIdr0}, true}, {{kSps, kPps, kIdr0}, true}}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> segments;
    for (const auto& s : c.segments) segments.push_back(annexb(s));
    auto parsed =
        parse_annexb_stream(VideoCodec::H264, selection_of(segments, kH264ElementaryStream));
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().display();
    const auto& stream = std::get<ParsedH264Stream>(*parsed);
    EXPECT_EQ(view(stream.access_units), c.expected) << c.name;
    EXPECT_EQ(hex_of(stream.sps.bytes()), kSps);
    EXPECT_EQ(stream.width, 320u);
    for (const auto& au : stream.access_units) EXPECT_EQ(au.duration, 1u);
  }
}

TEST(AnnexBH264, WorkedSplitExample) {
  // 00 00 00 01 09 F0 00 00 01 65 88: a delimiter and an IDR slice.
  const Bytes stream = annexb({kSps, kPps});
  Bytes example = hex_bytes("00000001 09F0 000001 6588");
  Bytes all = stream;
  all.insert(all.end(), example.begin(), example.end());
  auto parsed = parse_annexb_stream(VideoCodec::H264, selection_of({all}, kH264ElementaryStream));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(view(std::get<ParsedH264Stream>(*parsed).access_units),
            (std::vector<AuView>{{{kSps, kPps, "6588"}, true}}));
}

TEST(AnnexBHevc, OneByteUnitsAndSliceSegments) {
  // VPS, SPS, PPS, an IDR slice (type 19) starting a picture, a dependent
  // slice segment (first_slice_segment_in_pic_flag 0), a TRAIL_R picture.
  const std::vector<std::string> units = {"4001aa",  "4201bb",  "4401cc",  "40",
                                          "2601 80", "2601 40", "0201 80", "4e01"};
  auto parsed =
      parse_annexb_stream(VideoCodec::Hevc, selection_of({annexb(units)}, kHevcElementaryStream));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  const auto& stream = std::get<ParsedHevcStream>(*parsed);
  EXPECT_EQ(view(stream.access_units),
            (std::vector<AuView>{{{"4001aa", "4201bb", "4401cc", "260180", "260140"}, true},
                                 {{"020180"}, false}}));
  // An SPS too short to read gives the default profile facts.
  EXPECT_EQ(stream.profile, HevcProfileFacts{});
}

TEST(AnnexB, ParseFailuresNameWhatIsMissing) {
  struct Case {
    VideoCodec codec;
    std::vector<std::string> units;
    bool finalized;
    std::string display;
  };
  const std::string h264 = "invalid H.264 elementary stream: ";
  const std::string hevc = "invalid HEVC elementary stream: ";
  const Case cases[] = {
      {VideoCodec::H264, {kPps, kIdr0}, false, h264 + "missing SPS NAL"},
      {VideoCodec::H264, {kSps, kIdr0}, false, h264 + "missing PPS NAL"},
      {VideoCodec::H264, {"674200", kPps, kIdr0}, false, h264 + "SPS NAL is too short"},
      {VideoCodec::H264, {kSps, kPps, kSei}, false, h264 + "no H.264 frames found"},
      {VideoCodec::H264,
       {kSps, kPps, kIdr0, "68ce3881", kIdr0},
       false,
       h264 + "PPS NAL differs from the clip's first PPS"},
      {VideoCodec::Hevc, {"4201bb", "4401cc", "260180"}, false, hevc + "missing VPS NAL"},
      {VideoCodec::Hevc, {"4001aa", "4401cc", "260180"}, false, hevc + "missing SPS NAL"},
      {VideoCodec::Hevc, {"4001aa", "4201bb", "260180"}, false, hevc + "missing PPS NAL"},
      {VideoCodec::Hevc, {"4001aa", "4201bb", "4401cc"}, false, hevc + "no HEVC frames found"},
      {VideoCodec::Hevc,
       {"4001aa", "4201bb", "4401cc", "260180"},
       true,
       hevc + "cannot signal SDR color in SPS"},
      {VideoCodec::Hevc,
       {"4001aa", "4201bb", "4401cc", "260180", "4201bc"},
       false,
       hevc + "SPS NAL differs from the clip's first SPS"},
  };
  for (const auto& c : cases) {
    const auto label = c.codec == VideoCodec::H264 ? kH264ElementaryStream : kHevcElementaryStream;
    auto parsed = parse_annexb_stream(c.codec, selection_of({annexb(c.units)}, label, c.finalized));
    ASSERT_FALSE(parsed.has_value()) << c.display;
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(AnnexB, ParameterSetChangeBetweenSegmentsIsRefused) {
  // Segment 2 comes from an encoder with other settings: its slices would be
  // decoded with segment 1's sets.
  const Bytes first = annexb({kSps, kPps, kIdr0});
  const Bytes second = annexb({"6764001fac", kPps, kIdr0});
  auto parsed =
      parse_annexb_stream(VideoCodec::H264, selection_of({first, second}, kH264ElementaryStream));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(),
            "invalid H.264 elementary stream: SPS NAL differs from the clip's first SPS");
}

TEST(AnnexB, VanishedSegmentFileIsAnIoError) {
  ClipSelection sel;
  RingSegment s;
  s.path = "/nonexistent/segment_00000000.h264";
  s.codec.container_label = std::string(kH264ElementaryStream);
  sel.segments.push_back(s);
  auto parsed = parse_annexb_stream(VideoCodec::H264, sel);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), Mp4MuxError::Kind::Io);
  EXPECT_EQ(parsed.error().display(), "I/O error: No such file or directory");
}

TEST(AnnexB, RealEncoderStreamsGiveOnePicturePerFrame) {
  const Bytes& h264 = test::x264_stream(60, 30);
  auto parsed = parse_annexb_stream(
      VideoCodec::H264, selection_of(test::split_at_keyframes(h264, false), kH264ElementaryStream));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  const auto& s264 = std::get<ParsedH264Stream>(*parsed);
  ASSERT_EQ(s264.access_units.size(), 60u);
  EXPECT_TRUE(s264.access_units[0].is_sync);
  EXPECT_TRUE(s264.access_units[30].is_sync);
  EXPECT_FALSE(s264.access_units[1].is_sync);

  const Bytes& h265 = test::x265_stream(16, 8, "");
  auto parsed_hevc = parse_annexb_stream(
      VideoCodec::Hevc, selection_of(test::split_at_keyframes(h265, true), kHevcElementaryStream));
  ASSERT_TRUE(parsed_hevc.has_value()) << parsed_hevc.error().display();
  const auto& s265 = std::get<ParsedHevcStream>(*parsed_hevc);
  EXPECT_EQ(s265.access_units.size(), 16u);
  // x265 Main profile, 8-bit 4:2:0.
  EXPECT_EQ(s265.profile.general_profile_idc, 1);
  EXPECT_EQ(s265.profile.chroma_format_idc, 1);
  EXPECT_EQ(s265.profile.bit_depth_luma_minus8, 0);
  EXPECT_EQ(s265.profile.num_temporal_layers, 1);
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
