/*
 * Tests how Annex B streams are split into access units. Small units written in hex pin down the
 * picture boundaries and the error texts, and streams from real encoders check the picture counts.
 * The parser tests run whole selections through parse_annexb_stream, while the segment file tests
 * drive stream_access_units with a hook and a sink that record what they get. Both compare units
 * through AuView, a hex form that is easy to read in a failure. The file tests take the same
 * segments held in memory as their reference.
 */
#include "app/src/adapters/recording/muxer/annexb.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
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
// After the header byte come 8 zero bits and then 110001101, which is 397; Exp-Golomb subtracts 1,
// giving 396. In kIdr0 the bit after the header is already 1, which gives 0.
constexpr const char* kIdr396 = "6500c680";
constexpr const char* kP0 = "419a0102";
constexpr const char* kP396 = "4100c680";
constexpr const char* kAud = "09f0";

// Puts a four-byte start code before every unit; WorkedSplitExample covers the three-byte form.
Bytes annexb(const std::vector<std::string>& units) {
  Bytes out;
  for (const auto& u : units) {
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    const Bytes nal = hex_bytes(u);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Wraps each byte vector as one in-memory segment, so no file is touched. The order of the vectors
// is the order of the stream.
ClipSelection selection_of(const std::vector<Bytes>& segments, std::string_view label,
                           bool finalized = false) {
  ClipSelection sel;
  for (const auto& s : segments)
    sel.segments.push_back(test::memory_segment(s, label, {}, finalized));
  return sel;
}

// A copy of a unit's contents as hex text, so it stays valid after the unit and its buffer are
// gone. Durations are left out of the comparison.
struct AuView {
  std::vector<std::string> nals;
  bool sync;
  bool operator==(const AuView&) const = default;
};

AuView view(const AccessUnit& au) {
  AuView v{{}, au.is_sync};
  for (const auto& n : au.nal_units) v.nals.push_back(hex_of(n.bytes()));
  return v;
}

std::vector<AuView> view(const std::vector<AccessUnit>& aus) {
  std::vector<AuView> out;
  for (const auto& au : aus) out.push_back(view(au));
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatches, so it has to
// stay in the namespace of AuView.
void PrintTo(const AuView& v, std::ostream* os) {
  *os << (v.sync ? "sync[" : "[");
  for (const auto& n : v.nals) *os << n << " ";
  *os << "]";
}

// Each case lists the units of every segment and the pictures expected from them. Sync pictures
// are expected with SPS and PPS in front even where the input does not repeat them: in the second
// case the last IDR has no sets before it and still gets both. Non-sync pictures carry none.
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
    // Has to be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().display();
    const auto& stream = std::get<ParsedH264Stream>(*parsed);
    EXPECT_EQ(view(stream.access_units), c.expected) << c.name;
    // Checked for every case, since each one starts with the same SPS.
    EXPECT_EQ(hex_of(stream.sps.bytes()), kSps);
    EXPECT_EQ(stream.width, 320u);
    // The parser gives every picture one unit of duration; no real timing is expected at this
    // stage.
    for (const auto& au : stream.access_units) EXPECT_EQ(au.duration, 1u);
  }
}

TEST(AnnexBH264, WorkedSplitExample) {
  // 00 00 00 01 09 F0 00 00 01 65 88: a delimiter and an IDR slice.
  const Bytes stream = annexb({kSps, kPps});
  // Mixes a four-byte and a three-byte start code in one stream. The delimiter between the
  // parameter sets and the slice must not keep the sets from reaching the IDR picture.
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

// Each case breaks one thing and compares the whole message. Most leave out a parameter set or all
// slices; others shorten the SPS or change a set later in the stream, which is refused even within
// a single segment. The finalized case shows that the same kind of short HEVC SPS is accepted
// otherwise, but fails once SDR colour has to be signalled in it.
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
    // The container label has to match the codec under test, so both come from the same field of
    // the case.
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
  // The PPS is the same as in the first segment, so the SPS is the only set that can be reported.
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
  // No memory is set, so the bytes have to come from the path.
  s.path = "/nonexistent/segment_00000000.h264";
  s.codec.container_label = std::string(kH264ElementaryStream);
  sel.segments.push_back(s);
  auto parsed = parse_annexb_stream(VideoCodec::H264, sel);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), Mp4MuxError::Kind::Io);
  EXPECT_EQ(parsed.error().display(), "I/O error: No such file or directory");
}

TEST(AnnexB, RealEncoderStreamsGiveOnePicturePerFrame) {
  // 60 frames with a keyframe every 30 make two segments, with sync pictures at 0 and 30.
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

// A pass over file segments as the clip writers make it: what the hook and
// the sink were handed, in order.
struct FilePass {
  // Copies of the bytes, not shared pointers, so a buffer changed later cannot alter what was
  // recorded.
  std::vector<Bytes> hooked;
  std::vector<AuView> delivered;
  std::vector<AccessUnit> kept;
  MuxResult<StreamHeader> header;
};

// `keep`: the sink holds on to every unit, and so to the bytes they share.
// `stop_at`: the sink refuses that unit.
FilePass pass_over(const ClipSelection& selection, bool keep,
                   std::optional<std::size_t> stop_at = std::nullopt) {
  FilePass pass;
  pass.header = stream_access_units(
      VideoCodec::H264, selection,
      [&](AccessUnit&& au) -> MuxResult<void> {
        // An empty optional equals no number, so without `stop_at` nothing is refused. The size is
        // the index of the arriving unit, and a refused unit is not recorded.
        if (pass.delivered.size() == stop_at) {
          return std::unexpected(Mp4MuxError::writer("the sink is full"));
        }
        // The view is taken first because the next line may move the unit away.
        pass.delivered.push_back(view(au));
        if (keep) pass.kept.push_back(std::move(au));
        return {};
      },
      [&](const RingSegment&, const SharedBytes& bytes) { pass.hooked.push_back(*bytes); });
  return pass;
}

// Five segments of 30 pictures, each with bytes of its own, in a file of its
// own.
class SegmentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts_ = test::split_at_keyframes(test::x264_stream(150, 30), false);
    // 150 pictures with a keyframe every 30. The unit counts in the tests below rest on these five
    // equal parts.
    ASSERT_EQ(parts_.size(), 5u);
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const auto path = home_.path(fmt::format("segment_{:08}.h264", i));
      test::write_file(path, parts_[i]);
      RingSegment s;
      s.path = path;
      s.codec.container_label = std::string(kH264ElementaryStream);
      s.width = 320;
      s.height = 240;
      files_.segments.push_back(std::move(s));
    }
  }

  std::vector<Bytes> first_parts(std::size_t count) const {
    return {parts_.begin(), parts_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

  // The units the first `count` segments give when held in memory.
  std::vector<AuView> units_of_first(std::size_t count) const {
    // With `keep` false the pass holds no units, just their hex views. The end of the stream
    // closes the last picture, so the result has 30 units for each segment.
    return pass_over(selection_of(first_parts(count), kH264ElementaryStream), false).delivered;
  }

  test::TempHome home_;
  std::vector<Bytes> parts_;
  ClipSelection files_;
};

TEST_F(SegmentFilesTest, EachFileGivesTheUnitsOfItsOwnBytes) {
  const std::vector<AuView> expected = units_of_first(parts_.size());
  ASSERT_EQ(expected.size(), 150u);
  // Both modes must give the same units: one lets go of each segment's bytes early, the other
  // holds all five buffers until the end.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "the sink keeps every unit" : "the sink keeps none");
    const FilePass pass = pass_over(files_, keep);
    ASSERT_TRUE(pass.header.has_value()) << pass.header.error().display();
    // The hook sees every segment once, in order, with its complete bytes.
    EXPECT_EQ(pass.hooked, parts_);
    EXPECT_EQ(pass.delivered, expected);
    // Units kept past their segment still read that segment's bytes: no
    // buffer they share was read into again.
    if (keep) {
      EXPECT_EQ(view(pass.kept), expected);
    }
  }
}

// The pass reads segments as it reaches them, so an unreadable one does not hold back the work
// before it. The hook has then seen exactly the segments before the failure.
TEST_F(SegmentFilesTest, AnUnreadableSegmentFailsAfterTheOnesBeforeItAreFed) {
  std::filesystem::create_directory(home_.path("a-folder"));
  struct Case {
    const char* name;
    std::size_t at;
    std::filesystem::path path;
    std::string display;
  };
  const Case cases[] = {
      {"the second file vanished", 1, home_.path("vanished.h264"),
       "I/O error: No such file or directory"},
      {"a file in the middle vanished", 2, home_.path("vanished.h264"),
       "I/O error: No such file or directory"},
      {"a folder in the middle: it opens, its read fails", 2, home_.path("a-folder"),
       "I/O error: Is a directory"},
      {"the last file vanished", 4, home_.path("vanished.h264"),
       "I/O error: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSelection selection = files_;
    selection.segments[c.at].path = c.path;
    const FilePass pass = pass_over(selection, false);
    ASSERT_FALSE(pass.header.has_value());
    EXPECT_EQ(pass.header.error().display(), c.display);
    EXPECT_EQ(pass.hooked, first_parts(c.at));
    // Every unit of the segments before, but the picture still open at the
    // end of the last one: only the next slice would have closed it.
    std::vector<AuView> before = units_of_first(c.at);
    // With the failure at index 2, the reference has 60 units and the pass delivers 59: picture 59
    // is still open when the third file fails.
    before.pop_back();
    EXPECT_EQ(pass.delivered, before);
  }
}

// A sink error has to reach the caller unchanged and stop further segments from being read.
TEST_F(SegmentFilesTest, ASinkErrorEndsThePassWhereItCame) {
  struct Case {
    std::size_t stop_at;
    // Unit k is complete once the slice of picture k + 1 is fed.
    std::size_t segments_hooked;
  };
  // Unit 28 is closed by picture 29, still in the first segment, so one segment is hooked. Unit 29
  // needs picture 30, the first of the second segment, so two are. Unit 100 needs picture 101,
  // which lies in the fourth.
  for (const Case c : {Case{0, 1}, Case{28, 1}, Case{29, 2}, Case{100, 4}}) {
    SCOPED_TRACE(fmt::format("the sink refuses unit {}", c.stop_at));
    const FilePass pass = pass_over(files_, false, c.stop_at);
    ASSERT_FALSE(pass.header.has_value());
    EXPECT_EQ(pass.header.error().display(), "MP4 writer error: the sink is full");
    EXPECT_EQ(pass.delivered.size(), c.stop_at);
    // The hook runs before the units of its segment are fed, so the segment in which the sink
    // refuses is counted too.
    EXPECT_EQ(pass.hooked, first_parts(c.segments_hooked));
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
