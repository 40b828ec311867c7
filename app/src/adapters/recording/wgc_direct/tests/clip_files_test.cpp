/*
 * Tests how selected ring segments become clip files on disk, how written clips are checked and
 * how leftovers of interrupted writes are removed. Each test works in its own temporary home with
 * a clips folder. The usual path is to build segments, wrap them in a ClipSelection, pass that to
 * write_clip_bundle and give the resulting segment paths to validate_persisted_clip. The results
 * are compared with the files themselves: names, byte counts, MP4 box order and the manifest as
 * Python reads it. The failure tests also require that the clips folder ends up empty.
 */
#include "app/src/adapters/recording/wgc_direct/clip_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/adapters/recording/wgc_direct/tests/clip_fixtures.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
using testing::elementary_stream;
using testing::file_segment;
using testing::mp4_segment_file;
using testing::segment_of;
using testing::top_level_boxes;

// Clip files and folders are named after this id. Its form matters to the sweep test, where
// "<id>.part.mp4" is removed but "not-a-clip.part.mp4" stays.
constexpr const char* kClipId = "0190a6e2-5b1c-7a00-8000-00000000c11d";
using testing::kSecond;

class ClipFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(clips_); }

  ClipBundleInput input() const { return {clips_, kClipId, "road check", "wgc://monitor/1", 1}; }

  // Makes the paths relative to the clips folder, so expectations do not depend on where the
  // temporary home lies.
  std::vector<std::string> names(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::relative(p, clips_).string());
    return out;
  }

  // Must stay declared before clips_, whose initializer calls home_.path; members are initialized
  // in the order of their declaration.
  testing::TempHome home_;
  fs::path clips_ = home_.path("clips");
};

// Sets the output length to one second per segment, which matches the fixtures: they are placed
// one second apart and three of them validate as about three seconds.
ClipSelection selection_of(std::vector<RingSegment> segments) {
  ClipSelection s;
  s.segments = std::move(segments);
  s.output_seconds = static_cast<std::uint32_t>(s.segments.size());
  return s;
}

// Lists one level only and sorts it, because a directory iterator promises no order and the tests
// compare whole vectors.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds up what lies directly in the folder, so for a bundle the manifest is counted together with
// the segment copies.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

TEST_F(ClipFilesTest, EachRuleWritesItsArtifactAndOnlyMp4FilesAreValidated) {
  // One row per way of writing. The container labels of the segments and the presence of mixed
  // audio decide between a single file and a bundle.
  struct Case {
    std::string name;
    std::function<ClipSelection()> selection;
    std::vector<std::string> files;
    std::string local_path;
    records::ClipArtifactKind kind;
    std::string container;
    std::optional<std::uint64_t> samples;  // none: no summary
  };
  // The index picks the stream's content and also its time, so h264(2) starts two seconds after
  // h264(0).
  const auto h264 = [](int i) {
    return segment_of(elementary_stream(false, i), kH264ElementaryStream, i * kSecond);
  };
  const auto mp4 = [](int i) {
    return file_segment(mp4_segment_file(i), kMp4Container, i * kSecond);
  };
  const std::string id = kClipId;
  // Where a sample count of 90 is expected, it is three segments of one second at 30 frames per
  // second. Rows without a count produce paths that do not all end in .mp4, so validation passes
  // over them.
  const std::vector<Case> cases = {
      {"three H.264 segments are muxed",
       [&] { return selection_of({h264(0), h264(1), h264(2)}); },
       {id + ".mp4"},
       id + ".mp4",
       records::ClipArtifactKind::SingleFile,
       "MP4",
       90},
      {"H.264 beside HEVC becomes a bundle",
       [&] {
         return selection_of(
             {h264(0), segment_of(elementary_stream(true, 1), kHevcElementaryStream, kSecond)});
       },
       {id + "/segment_0000.h264", id + "/segment_0001.h265"},
       id + "/clip.torvexclip.json",
       records::ClipArtifactKind::SegmentBundle,
       "MP4 segment bundle",
       std::nullopt},
      {"MP4 segments without audio are copied moov first",
       [&] { return selection_of({mp4(0), mp4(1), mp4(2)}); },
       {id + "/segment_0000.mp4", id + "/segment_0001.mp4", id + "/segment_0002.mp4"},
       id + "/clip.torvexclip.json",
       records::ClipArtifactKind::SegmentBundle,
       "MP4 segment bundle",
       90},
      {"MP4 segments with mixed audio are joined",
       [&] {
         // These are the segments of the row above. The audio alone turns the bundle of three
         // copies into one joined file.
         auto s = selection_of({mp4(0), mp4(1), mp4(2)});
         s.mixed_audio = testing::aac_packets(140);
         return s;
       },
       {id + ".mp4"},
       id + ".mp4",
       records::ClipArtifactKind::SingleFile,
       "MP4",
       90},
      {"one AV1 segment is copied as it is",
       [&] {
         return selection_of({segment_of({0x12, 0x00, 0x0a, 0x0b}, kAv1ElementaryStream, 0)});
       },
       {id + ".av1"},
       id + ".av1",
       records::ClipArtifactKind::SingleFile,
       std::string(kAv1ElementaryStream),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share the clip id and the folder, so it is emptied first. Otherwise the check for
    // leftover names would see the files of the previous row.
    fs::remove_all(clips_);
    fs::create_directories(clips_);
    const ClipSelection selection = c.selection();
    auto artifact = write_clip_bundle(input(), selection);
    ASSERT_TRUE(artifact) << artifact.error().display();
    EXPECT_EQ(names(artifact->segment_paths), c.files);
    EXPECT_EQ(fs::relative(artifact->local_path, clips_).string(), c.local_path);
    EXPECT_EQ(artifact->kind, c.kind);
    EXPECT_EQ(artifact->container, c.container);
    // Renamed once whole: no unfinished name is left beside it.
    EXPECT_EQ(entry_names(clips_),
              std::vector<std::string>{fs::path(c.local_path).begin()->string()});
    // A bundle's local path is its manifest, so the size has to come from the whole folder. For a
    // single file the local path is the clip itself.
    const std::uint64_t on_disk = c.kind == records::ClipArtifactKind::SegmentBundle
                                      ? folder_bytes(clips_ / kClipId)
                                      : fs::file_size(artifact->local_path);
    EXPECT_EQ(artifact->size_bytes, on_disk);
    for (const auto& path : artifact->segment_paths) {
      // Box order has meaning only for MP4; elementary stream copies have no boxes to look for.
      if (path.extension() != ".mp4") continue;
      const auto boxes = top_level_boxes(path);
      // The movie box has to come before the media data, so that a player can read the index
      // without fetching the whole file first.
      const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
      ASSERT_NE(moov, boxes.end()) << path;
      EXPECT_LT(moov, std::find(boxes.begin(), boxes.end(), "mdat")) << path;
    }
    // The result has two layers: an error when the check failed, and an empty optional when there
    // was nothing it could check. Both the outcome and the presence of a summary are therefore
    // tested.
    auto summary = validate_persisted_clip(artifact->segment_paths);
    ASSERT_TRUE(summary) << summary.error().display();
    ASSERT_EQ(summary->has_value(), c.samples.has_value());
    if (*summary) {
      EXPECT_EQ((*summary)->sample_count, *c.samples);
      // The duration is compared with a small tolerance, since it is a floating-point number of
      // seconds derived from the files.
      EXPECT_NEAR((*summary)->duration_seconds, 3.0, 0.05);
      EXPECT_EQ((*summary)->width, 320u);
      EXPECT_EQ((*summary)->height, 240u);
      EXPECT_EQ((*summary)->fps, 30u);
    }
  }
}

TEST_F(ClipFilesTest, BundleManifestIsSortedIndentedJsonOfItsCopies) {
  auto selection =
      selection_of({segment_of(elementary_stream(false, 0), kH264ElementaryStream, 0),
                    segment_of(elementary_stream(true, 1), kHevcElementaryStream, kSecond)});
  // Gives the second segment values of its own, so a manifest that repeated the first segment's
  // size or rate would be caught.
  selection.segments[1].width = 640;
  selection.segments[1].height = 360;
  selection.segments[1].fps = 60;
  auto artifact = write_clip_bundle(input(), selection);
  ASSERT_TRUE(artifact) << artifact.error().display();
  const fs::path manifest = artifact->local_path;
  ASSERT_EQ(manifest.filename(), "clip.torvexclip.json");

  // Python parses the manifest and writes it again with sorted keys and an indent of two.
  // Requiring equal text fixes key order, spacing and the absence of a newline at the end, not
  // just the content.
  const auto check = testing::run_command(
      "python3 -c \"import json,sys; s=open(sys.argv[1]).read(); "
      "assert s==json.dumps(json.load(open(sys.argv[1])),indent=2,sort_keys=True)\" " +
      testing::shell_quote(manifest.string()));
  EXPECT_EQ(check.exit_code, 0) << check.output;

  // Prints selected fields one segment per line, so the values are checked through an independent
  // JSON reader.
  const auto fields = testing::run_command(
      "python3 -c \"import json,sys; m=json.load(open(sys.argv[1])); "
      "print(m['id'], m['title'], m['version'], m['segment_count'], m['duration_seconds']); "
      "[print(s['path'], s['container'], s['codec'], s['duration_seconds'], s['fps'], "
      "s['resolution']['width'], s['resolution']['height'], s['source_id']) "
      "for s in m['segments']]\" " +
      testing::shell_quote(manifest.string()));
  const std::string folder = (clips_ / kClipId).string();
  // The numbers after the title are version 1, two segments and two seconds. In each segment line
  // the path is absolute, and the duration of 1 precedes the frame rate and the size.
  EXPECT_EQ(fields.output, std::string(kClipId) + " road check 1 2 2\n" + folder +
                               "/segment_0000.h264 H.264 elementary stream libx264 test encoder "
                               "1 30 320 240 wgc://monitor/1\n" +
                               folder +
                               "/segment_0001.h265 HEVC elementary stream libx264 test encoder "
                               "1 60 640 360 wgc://monitor/1\n");
  EXPECT_EQ(artifact->size_bytes, folder_bytes(clips_ / kClipId));
  // Elementary streams go into a bundle byte for byte; only the file name is new.
  EXPECT_EQ(testing::read_file(artifact->segment_paths[1]), elementary_stream(true, 1));
}

TEST(BundleSegmentName, UsesAtLeastFourDigits) {
  struct Case {
    std::size_t index;
    const char* name;
  };
  // The number is padded to four digits but not cut to them: 9999 still fits, and 10000 simply
  // becomes one digit longer.
  for (const Case& c :
       {Case{0, "segment_0000.h264"}, Case{9, "segment_0009.h264"}, Case{10, "segment_0010.h264"},
        Case{9999, "segment_9999.h264"}, Case{10000, "segment_10000.h264"}}) {
    EXPECT_EQ(bundle_segment_name(c.index, "h264"), c.name);
  }
  // The extension follows the container label, and a label that matches none of the known ones
  // falls back to mp4.
  EXPECT_EQ(copy_extension("HEVC elementary stream"), "h265");
  EXPECT_EQ(copy_extension("hevc elementary stream"), "mp4");  // labels compare exactly
}

TEST_F(ClipFilesTest, ValidationRefusesMismatchedSizesAndSkipsOtherExtensions) {
  // Both files are sound on their own; only the comparison between them fails, since a clip must
  // keep one picture size throughout.
  const std::vector<fs::path> mixed_sizes = {mp4_segment_file(0, "1920x1080"),
                                             mp4_segment_file(1, "1280x720")};
  auto mismatch = validate_persisted_clip(mixed_sizes);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "adapter failure: persisted clip segments have inconsistent video dimensions");

  // An empty list is an error, unlike a list with other extensions, which succeeds without a
  // summary.
  auto none = validate_persisted_clip({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "persisted clip has no video artifacts");

  // One path without an exact ".mp4" leaves the whole list unvalidated, even
  // when the files are not readable.
  for (const char* odd : {"clip.MP4", "clip", "clip.\xff", "clip.h264"}) {
    // The first path is a real MP4 and the second was never created. Success therefore shows that
    // the extensions of all paths are looked at before a file is opened.
    const std::vector<fs::path> paths = {mp4_segment_file(0), clips_ / odd};
    auto result = validate_persisted_clip(paths);
    ASSERT_TRUE(result) << odd;
    EXPECT_FALSE(result->has_value()) << odd;
  }

  // With the exact extension the same kind of missing file is opened, and its I/O error reaches
  // the caller.
  const std::vector<fs::path> missing = {clips_ / "gone.mp4"};
  auto probe = validate_persisted_clip(missing);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().text.starts_with("I/O error: ")) << probe.error().text;

  // A written clip (movie box first) cut short inside its media data.
  auto written = write_clip_bundle(
      input(), selection_of({file_segment(mp4_segment_file(0), kMp4Container, 0)}));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->segment_paths.size(), 1u);
  const fs::path clip = written->segment_paths[0];
  // Two thirds of the file keep the movie box, which the writer placed in front, and lose part of
  // the media data it refers to. The error must therefore come from comparing the two, not from a
  // missing index.
  fs::resize_file(clip, fs::file_size(clip) * 2 / 3);
  auto cut = validate_persisted_clip(written->segment_paths);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(
      cut.error().display().starts_with("adapter failure: muxing unsupported for truncated MP4: "))
      << cut.error().display();
}

TEST(RoundedAtLeastOne, NeverConvertsAnUnrepresentableQuotient) {
  struct Case {
    double value;
    std::uint32_t expected;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Ordinary values round to the nearest integer, so 1.5 gives 2 and 29.97 gives 30. Anything
  // below 1 and NaN give 1, and values beyond 32 bits, such as 1e20 or infinity, stop at
  // 4294967295. The limits matter because converting an out-of-range double to an integer is
  // undefined in C++.
  const Case cases[] = {
      {0.0, 1}, {-3.0, 1}, {std::nan(""), 1}, {kInf, 4294967295u},         {-kInf, 1},
      {0.4, 1}, {1.5, 2},  {29.97, 30},       {4294967294.4, 4294967294u}, {1e20, 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rounded_at_least_one(c.value), c.expected) << c.value;
  }
  // Samples over no time at all: fps 1 rather than an integer conversion.
  EXPECT_EQ(rounded_at_least_one(90.0 / 0.0), 4294967295u);
  // 0.0 / 0.0 is NaN and takes the lower limit, whereas 90.0 / 0.0 is positive infinity and takes
  // the upper one.
  EXPECT_EQ(rounded_at_least_one(0.0 / 0.0), 1u);
}

TEST_F(ClipFilesTest, NonUtf8SegmentPathFailsWithTheWriterTextAndLeavesNothing) {
  // The invalid byte sits in the clips folder's own name, so each segment path that would go into
  // the manifest carries it.
  const fs::path odd_clips = home_.path("clips-\xff");
  fs::create_directories(odd_clips);
  ClipBundleInput in = input();
  in.clips_dir = odd_clips;
  // Mixed codecs force the bundle form, the one that has to write paths as JSON text.
  auto selection =
      selection_of({segment_of(elementary_stream(false, 0), kH264ElementaryStream, 0),
                    segment_of(elementary_stream(true, 1), kHevcElementaryStream, kSecond)});
  auto artifact = write_clip_bundle(in, selection);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().display(), "adapter failure: path contains invalid UTF-8 characters");
  // Neither a finished bundle nor a partly written one may remain after the failure.
  EXPECT_TRUE(fs::is_empty(odd_clips));
}

TEST_F(ClipFilesTest, VanishedSegmentFileFailsWithTheIoTextAndLeavesNothing) {
  const fs::path gone = home_.path("segments/segment_00000002.mp4");
  // The first segment is readable and may already have been copied when the second fails, so the
  // empty folder checked below shows that finished copies are taken back too.
  auto selection = selection_of({file_segment(mp4_segment_file(0), kMp4Container, 0),
                                 file_segment(gone, kMp4Container, kSecond)});
  auto artifact = write_clip_bundle(input(), selection);
  ASSERT_FALSE(artifact);
  EXPECT_EQ(artifact.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(clips_));
}

TEST_F(ClipFilesTest, StartUpSweepTakesOnlyWhatKilledWritesLeave) {
  const std::string id = kClipId;
  const fs::path outside = home_.path("outside");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  // Mixes names that must go with near misses that must stay. "<id>.part." has nothing after the
  // last dot, the two other .part names do not begin with a clip id, and clip.faststart.tmp lacks
  // the .mp4 before its suffix.
  for (const auto& name :
       {id + ".part.mp4", id + ".part.mp4.faststart.tmp", id + ".part.av1",
        std::string("trimmed.mp4.faststart.tmp"), id + ".mp4", std::string("not-a-clip.part.mp4"),
        id + ".part.", std::string("notes.part.txt"), std::string("clip.faststart.tmp")}) {
    std::ofstream(clips_ / name) << "x";
  }
  // The three folders get the same two files. The unfinished bundle goes as a whole, the finished
  // clip loses only its temporary manifest, and the folder without a clip id is left alone.
  for (const auto& name : {id + ".part.bundle", id, std::string("holiday")}) {
    fs::create_directories(clips_ / name);
    for (const auto* file : {"segment_0000.h264", "clip.torvexclip.json.4242-7.tmp"}) {
      std::ofstream(clips_ / name / file) << "x";
    }
  }
  // A link with the pattern's name is not followed: it stays, and so does
  // what it points at.
  fs::create_directory_symlink(outside, clips_ / (id + ".part.link"));

  // The six are two .part files, two .faststart.tmp files, the .part.bundle folder counted once
  // whatever it holds, and the temporary manifest inside the finished clip's folder.
  EXPECT_EQ(remove_unfinished_clips(clips_), 6u);
  EXPECT_EQ(entry_names(clips_),
            (std::vector<std::string>{id, id + ".mp4", id + ".part.", id + ".part.link",
                                      "clip.faststart.tmp", "holiday", "not-a-clip.part.mp4",
                                      "notes.part.txt"}));
  EXPECT_EQ(entry_names(clips_ / id), std::vector<std::string>{"segment_0000.h264"});
  EXPECT_EQ(entry_names(clips_ / "holiday").size(), 2u);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A clips folder that does not exist yet is nothing to sweep, not an error.
  EXPECT_EQ(remove_unfinished_clips(home_.path("no such folder")), 0u);
}

TEST_F(ClipFilesTest, FaststartFailureKeepsTheCopyAsWrittenAndOnlyWarns) {
  const fs::path dest = clips_ / "copy.mp4";
  // The rewrite's temporary name is taken by a folder, so the rewrite fails.
  fs::create_directories(clips_ / "copy.mp4.faststart.tmp");
  // A file inside keeps the folder from being empty, so it cannot be removed or replaced as a
  // stale temporary file could.
  std::ofstream(clips_ / "copy.mp4.faststart.tmp" / "taken") << "x";
  log::Capture logs;
  auto size =
      persist_segment_with_faststart(file_segment(mp4_segment_file(0), kMp4Container, 0), dest);
  ASSERT_TRUE(size) << size.error().display();
  // The returned size is that of the plain copy, and the content is identical to the source. A
  // failed rewrite must not leave a half-changed file under the final name.
  EXPECT_EQ(*size, fs::file_size(mp4_segment_file(0)));
  EXPECT_EQ(testing::read_file(dest), testing::read_file(mp4_segment_file(0)));
  EXPECT_EQ(
      logs.find("failed to apply MP4 faststart to segment; saved without moov-first layout").size(),
      1u);
  EXPECT_TRUE(
      logs.field("failed to apply MP4 faststart to segment; saved without moov-first layout",
                 "error")
          .has_value());
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
