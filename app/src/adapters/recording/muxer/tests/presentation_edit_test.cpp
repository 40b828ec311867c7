/*
 * Exercises the in-place edit that turns a selected time window into MP4 edit lists. Each test
 * writes a small two-track synthetic file to a temporary path, runs the edit on that path, then
 * reads the file back and walks its boxes. Success is judged by box fields, refusal by the error
 * text and an unchanged file hash. The edit rewrites the file on disk, so a case has to start from
 * a freshly written copy.
 */
#include "app/src/adapters/recording/muxer/presentation_edit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::BoxNode;
using test::SyntheticTrack;
using test::TempHome;

constexpr std::int64_t kOneSecond = 10'000'000;

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyntheticTrack video;
    video.elst = {{1234, 0}};  // an old edit, to be replaced
    SyntheticTrack audio{.entry = "mp4a", .track_id = 2, .timescale = 48000, .sample_count = 2};
    audio.stts = {{2, 1024}};
    file_ = {.tracks = {video, audio}};
  }
  std::filesystem::path write(const test::SyntheticFile& file) {
    test::write_file(path(), test::synthetic_mp4(file));
    return path();
  }
  std::filesystem::path path() const { return home_.path("clip.mp4"); }
  // The clip starts at 100 s in 100-ns units, so start minus 100 s is the media time that the
  // tests expect in the video edit.
  ClipSelection selection(std::int64_t start, std::int64_t end, bool finalized = true) const {
    ClipSelection s;
    s.clip_start = 100 * kOneSecond;
    s.window_start = start;
    s.window_end = end;
    RingSegment seg;
    seg.finalized = finalized;
    s.segments = {seg, seg};
    return s;
  }
  TempHome home_;
  test::SyntheticFile file_;
};

// Offset 16 skips version and flags (4), entry count (4) and a 64-bit duration (8), so this reads
// version-1 entries. The trak must have edts and elst, because both lookups are dereferenced
// directly.
std::uint64_t elst_media_time(const BoxNode& trak) {
  const BoxNode* elst = trak.child("edts")->child("elst");
  return test::be64(elst->payload(), 16);
}

TEST_F(EditTest, WindowBecomesOneEditPerTrack) {
  write(file_);
  // 0.5 s after the decode start, 30 s long.
  ASSERT_TRUE(pick_preroll_boundary(
      path(), selection(100 * kOneSecond + kOneSecond / 2, 130 * kOneSecond + kOneSecond / 2)));
  const Bytes bytes = test::read_file(path());
  // The nodes hold spans into bytes, so bytes has to outlive top.
  const auto top = test::walk_boxes(bytes);
  const BoxNode* moov = test::find_box(top, "moov");
  ASSERT_NE(moov, nullptr);
  // A version-0 mvhd keeps its duration at payload offset 16; 30 s at 1000 units per second is
  // 30000.
  EXPECT_EQ(test::be32(moov->child("mvhd")->payload(), 16), 30000u);
  std::vector<std::uint64_t> media_times;
  for (const BoxNode& trak : moov->children) {
    if (trak.type != "trak") continue;
    const auto types = trak.child_types();
    EXPECT_EQ(types.at(0), "tkhd");
    EXPECT_EQ(types.at(1), "edts");
    // One edts means the old 1234 edit was replaced, not joined by a second box.
    EXPECT_EQ(std::count(types.begin(), types.end(), "edts"), 1);
    EXPECT_EQ(test::be32(trak.child("tkhd")->payload(), 20), 30000u);
    const BoxNode* elst = trak.child("edts")->child("elst");
    // 36 bytes are the 8-byte header, 8 bytes of version, flags and count, and a single 20-byte
    // version-1 entry.
    EXPECT_EQ(elst->size, 36u);
    EXPECT_EQ(test::be64(elst->payload(), 8), 30000u);
    media_times.push_back(elst_media_time(trak));
  }
  // Video starts 0.5 s into its media, 0.5 × 90000 = 45000 ticks, while audio gets 0.
  EXPECT_EQ(media_times, (std::vector<std::uint64_t>{45000, 0}));
  // Exactly one colr, the fixed one, last in the video entry; audio untouched.
  const auto colr = test::find_all(top, "colr");
  ASSERT_EQ(colr.size(), 1u);
  EXPECT_EQ(test::hex_of(colr[0]->bytes), "00000013636f6c726e636c780001000d000100");
  const BoxNode* entry = test::find_box(top, "moov/trak/mdia/minf/stbl/stsd/avc1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->child_types().back(), "colr");
  EXPECT_EQ(test::find_all(top, "mp4a").at(0)->child_types(), (std::vector<std::string>{"esds"}));
}

TEST_F(EditTest, FailuresLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    test::SyntheticFile file;
    ClipSelection selection;
    std::string error;  // empty: succeeds without a change
  };
  test::SyntheticFile front = file_;
  front.moov_first = true;
  test::SyntheticFile v1 = file_;
  v1.mvhd_version1 = true;
  const std::vector<Case> cases = {
      {"end equals start", file_, selection(101 * kOneSecond, 101 * kOneSecond), ""},
      {"start before decode start", file_, selection(99 * kOneSecond, 101 * kOneSecond),
       "invalid MP4 video metadata: timestamp selection has no valid decoder-preroll boundary"},
      {"moov already first", front, selection(101 * kOneSecond, 102 * kOneSecond),
       "muxing unsupported for presentation edit requires a tail moov before faststart"},
      {"version-1 mvhd", v1, selection(101 * kOneSecond, 102 * kOneSecond),
       "muxing unsupported for presentation edits require version-0 movie headers"},
  };
  for (const auto& c : cases) {
    write(c.file);
    // Hashed after the write and before the call, so a change made ahead of a late error would
    // still show.
    const std::string before = test::sha256_of_file(path());
    auto r = pick_preroll_boundary(path(), c.selection);
    EXPECT_EQ(r ? "" : r.error().display(), c.error) << c.name;
    EXPECT_EQ(test::sha256_of_file(path()), before) << c.name;
  }
  // A lone 16-byte ftyp is a well-formed box but leaves no moov to edit.
  test::write_file(path(), Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(apply_presentation_edit(path(), 1000, 0, false).error().display(),
            "invalid MP4 video metadata: written MP4 has no moov box for presentation edit");
}

TEST_F(EditTest, MediaTimeRounding) {
  // 100-ns units to a 90 kHz track, rounded half up; 0 stays 0.
  struct Case {
    std::int64_t media_time;
    std::uint64_t ticks;
  };
  // One unit is 0.009 ticks, so 499 gives 4.491 and rounds to 4, while 500 gives 4.5 and rounds to
  // 5.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{kOneSecond / 2, 45000}, Case{500, 5}, Case{499, 4}}) {
    write(file_);
    ASSERT_TRUE(apply_presentation_edit(path(), 1000, c.media_time, false));
    const Bytes bytes = test::read_file(path());
    const auto top = test::walk_boxes(bytes);
    EXPECT_EQ(elst_media_time(*test::find_box(top, "moov/trak")), c.ticks) << c.media_time;
    EXPECT_TRUE(test::find_all(top, "colr").empty());
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
