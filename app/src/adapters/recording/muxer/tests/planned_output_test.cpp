#include "app/src/adapters/recording/muxer/planned_output.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/elementary_mux.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/mp4_rewrite.h"
#include "app/src/adapters/recording/muxer/presentation_edit.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::TempHome;

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes plan_bytes(PlannedOutput& plan) {
  Bytes out(static_cast<std::size_t>(*plan.length()));
  EXPECT_TRUE(plan.read_exact_at(0, out));
  return out;
}

class PlannedOutputTest : public ::testing::Test {
 protected:
  Bytes written(PlannedOutput& plan, std::uint64_t offset, std::uint64_t length) {
    auto file = FileSink::create(home_.path("copy.bin"));
    EXPECT_TRUE(file);
    auto copied = plan.copy_range(offset, length, *file);
    EXPECT_TRUE(copied) << copied.error().message();
    EXPECT_TRUE(file->close());
    return test::read_file(home_.path("copy.bin"));
  }

  TempHome home_{true};
};

// Own bytes and runs of a file, in the order written: a header fixed up in
// place, runs that continue each other taken as one, and the copy, the read
// and the truncation all agreeing on the bytes.
TEST_F(PlannedOutputTest, OwnBytesAndFileRunsInWriteOrder) {
  const Bytes source = pattern(300 * 1024);
  test::write_file(home_.path("source.bin"), source);
  const std::span<const std::uint8_t> view = source;
  PlannedOutput plan;
  plan.add_file(home_.path("source.bin"), view, false);

  ASSERT_TRUE(plan.write(text("head")));
  // A long run (copied file to file), then one that continues it, then a
  // short one from elsewhere (read into the buffer).
  for (auto part : {view.subspan(100, 100 * 1024), view.subspan(100 + 100 * 1024, 50 * 1024),
                    view.subspan(7, 9)}) {
    auto ref = plan.refer(part);
    ASSERT_TRUE(ref);
    ASSERT_TRUE(plan.write_reference(*ref));
  }
  ASSERT_TRUE(plan.write(text("tail")));
  ASSERT_TRUE(plan.seek(0));
  ASSERT_TRUE(plan.write(text("HE")));
  EXPECT_EQ(*plan.position(), 2u);
  ASSERT_TRUE(plan.seek(*plan.length()));

  Bytes expected =
      joined({text("HEad"), view.subspan(100, 150 * 1024), view.subspan(7, 9), text("tail")});
  EXPECT_EQ(plan_bytes(plan), expected);
  EXPECT_EQ(written(plan, 0, expected.size()), expected);
  EXPECT_EQ(written(plan, 3, 20), Bytes(expected.begin() + 3, expected.begin() + 23));

  // Referenced bytes are never overwritten; the refusal changes nothing.
  ASSERT_TRUE(plan.seek(3));
  EXPECT_FALSE(plan.write(text("xx")));
  ASSERT_TRUE(plan.seek(*plan.length()));
  EXPECT_EQ(plan_bytes(plan), expected);

  plan.truncate(expected.size() - 2);
  expected.resize(expected.size() - 2);
  EXPECT_EQ(written(plan, 0, expected.size()), expected);
  plan.truncate(10);
  EXPECT_EQ(plan_bytes(plan), Bytes(expected.begin(), expected.begin() + 10));
}

// Own bytes standing where the source has as many bytes (a length prefix in
// place of a start code) go over one copy of the runs around them; a prefix
// of another length, or a range that ends inside the runs, keeps them apart.
TEST_F(PlannedOutputTest, OwnBytesInPlaceOfAsManySourceBytes) {
  const Bytes source = pattern(200 * 1024);
  test::write_file(home_.path("source.bin"), source);
  const std::span<const std::uint8_t> view = source;
  PlannedOutput plan;
  plan.add_file(home_.path("source.bin"), view, false);

  auto refer = [&](std::size_t from, std::size_t to) {
    auto ref = plan.refer(view.subspan(from, to - from));
    ASSERT_TRUE(ref);
    ASSERT_TRUE(plan.write_reference(*ref));
  };
  constexpr std::size_t k = 1024;
  ASSERT_TRUE(plan.write(text("head")));
  refer(4, 40 * k);
  ASSERT_TRUE(plan.write(text("AAAA")));
  refer(40 * k + 4, 90 * k);
  ASSERT_TRUE(plan.write(text("BBBB")));
  refer(90 * k + 4, 90 * k + 100);
  ASSERT_TRUE(plan.write(text("CCC")));  // one byte short of its gap
  refer(90 * k + 104, 150 * k);
  ASSERT_TRUE(plan.write(text("DDDD")));
  refer(150 * k + 4, 200 * k);

  const Bytes expected =
      joined({text("head"), view.subspan(4, 40 * k - 4), text("AAAA"),
              view.subspan(40 * k + 4, 50 * k - 4), text("BBBB"), view.subspan(90 * k + 4, 96),
              text("CCC"), view.subspan(90 * k + 104, 60 * k - 104), text("DDDD"),
              view.subspan(150 * k + 4, 50 * k - 4)});
  ASSERT_EQ(plan_bytes(plan), expected);
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Range ranges[] = {
      {0, expected.size()},                        // everything
      {10, 60 * k},                                // ends inside the second run
      {20 * k, 20 * k + 2},                        // ends inside a prefix
      {40 * k + 2, expected.size() - 40 * k - 2},  // starts inside a prefix
      {90 * k + 50, 30 * k},                       // across the short prefix
  };
  for (const Range& r : ranges) {
    const auto from = expected.begin() + static_cast<std::ptrdiff_t>(r.offset);
    EXPECT_EQ(written(plan, r.offset, r.length),
              Bytes(from, from + static_cast<std::ptrdiff_t>(r.length)))
        << r.offset << "+" << r.length;
  }
}

// What is taken by reference: bytes of a view, outside an MP4's movie box,
// until the views are retired (the memory may then hold other bytes).
TEST_F(PlannedOutputTest, ReferencesOnlyToLiveViewsOutsideTheMovieBox) {
  const Bytes mp4 = joined({make_box("ftyp", text("isom")), make_box("mdat", pattern(64)),
                            make_box("moov", pattern(32)), make_box("free", pattern(8))});
  test::write_file(home_.path("a.mp4"), mp4);
  const std::span<const std::uint8_t> view = mp4;
  const std::size_t mdat = 12, moov = mdat + 72, free = moov + 40;
  PlannedOutput plan;
  plan.add_file(home_.path("a.mp4"), view, true);
  const Bytes elsewhere = pattern(16);

  struct Case {
    const char* name;
    std::span<const std::uint8_t> bytes;
    bool taken;
  };
  const Case cases[] = {
      {"sample data", view.subspan(mdat + 8, 64), true},
      {"movie box", view.subspan(moov + 8, 8), false},
      {"across into the movie box", view.subspan(moov - 4, 8), false},
      {"after the movie box", view.subspan(free + 8, 8), true},
      {"other memory", elsewhere, false},
      {"nothing", view.subspan(mdat, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan.refer(c.bytes).has_value(), c.taken) << c.name;
  }

  auto kept = plan.refer(view.subspan(mdat + 8, 64));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(plan.write_reference(*kept));
  plan.retire_views();
  EXPECT_FALSE(plan.refer(view.subspan(mdat + 8, 64)));
  EXPECT_EQ(plan_bytes(plan), Bytes(mp4.begin() + mdat + 8, mp4.begin() + mdat + 72));
}

// A write that cannot finish leaves the old file and no temporary.
TEST_F(PlannedOutputTest, FailedWriteKeepsTheOldFile) {
  const Bytes source = pattern(64 * 1024);
  test::write_file(home_.path("gone.bin"), source);
  test::write_file(home_.path("clip.mp4"), text("old clip"));
  PlannedOutput plan;
  plan.add_file(home_.path("gone.bin"), source, false);
  ASSERT_TRUE(plan.write(make_box("ftyp", text("isom"))));
  Bytes mdat;
  put_u32(mdat, 8 + 64 * 1024);
  put_fourcc(mdat, "mdat");
  ASSERT_TRUE(plan.write(mdat));
  auto ref = plan.refer(source);
  ASSERT_TRUE(ref);
  ASSERT_TRUE(plan.write_reference(*ref));
  std::filesystem::remove(home_.path("gone.bin"));

  // Worded as each writer words a failed write of its data.
  auto saved = write_planned_mp4(plan, home_.path("clip.mp4"), PlannedCodec::H264);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "MP4 writer error: failed to write MP4 data: No such file or directory");
  saved = write_planned_mp4(plan, home_.path("clip.mp4"), PlannedCodec::Hevc);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "I/O error: No such file or directory");
  EXPECT_EQ(test::read_file(home_.path("clip.mp4")), text("old clip"));
  EXPECT_FALSE(std::filesystem::exists(faststart_temp_path(home_.path("clip.mp4"))));
}

struct Rewrite {
  SourceVideoTrack track;
  std::vector<SourceSample> video;
  std::vector<RewriteAudioTrack> audio;
};

Rewrite read_source(const Mp4Reader& reader, const std::filesystem::path& path) {
  Rewrite r;
  auto track = read_mp4_tracks(reader, path);
  EXPECT_TRUE(track) << track.error().display();
  r.track = *track;
  r.video = *read_track_samples(reader, r.track.track_id);
  for (const SourceAudioTrack& a : r.track.audio_tracks) {
    RewriteAudioTrack out{*read_track_samples(reader, a.track_id),
                          a.avg_bitrate,
                          a.object_type,
                          a.freq_index,
                          a.channel_config,
                          a.timescale,
                          a.channel_count};
    r.audio.push_back(std::move(out));
  }
  return r;
}

MuxResult<void> rewrite(const Rewrite& r, OutputSink& out) {
  return r.track.codec == SourceCodec::H264 ? rewrite_h264_from_mp4(r.track, r.video, r.audio, out)
                                            : rewrite_hevc_from_mp4(r.track, r.video, r.audio, out);
}

// The plan writes the bytes the tools wrote sample by sample before it: the
// rewriter straight into the file, the edit in place, the moov-first rewrite.
TEST_F(PlannedOutputTest, WritesTheBytesOfTheStepByStepRewrite) {
  // A clip of our own: its chunks hold a second of pictures each, so its
  // runs are long enough to be copied file to file.
  ClipSelection own;
  for (const Bytes& s : test::split_at_keyframes(test::x264_stream(60, 30, true), false)) {
    own.segments.push_back(test::memory_segment(s, kH264ElementaryStream, {}));
  }
  own.output_seconds = 2;
  own.mixed_audio = test::aac_packets(test::aac_frames(90));
  ASSERT_TRUE(mux_elementary_segments(own, home_.path("own.mp4")));

  struct Case {
    const char* name;
    std::filesystem::path source;
    bool edit;
  };
  const Case cases[] = {
      {"H.264", test::h264_bframes_mp4(), false},
      {"H.264 edited", test::h264_bframes_mp4(), true},
      {"HEVC edited", test::hevc_bframes_mp4(), true},
      {"own clip edited", home_.path("own.mp4"), true},
  };
  const std::uint32_t priming[] = {1024, 0};
  for (const Case& c : cases) {
    auto reader = read_mp4_file_mapped(c.source);
    ASSERT_TRUE(reader) << c.name;
    const Rewrite r = read_source(*reader, c.source);

    const auto steps = home_.path("steps.mp4");
    {
      auto file = FileSink::create(steps);
      ASSERT_TRUE(file);
      ASSERT_TRUE(rewrite(r, *file)) << c.name;
      ASSERT_TRUE(file->close());
    }
    if (c.edit) ASSERT_TRUE(apply_presentation_edit(steps, 900, 1'000'000, false, priming));
    ASSERT_TRUE(apply_faststart(steps)) << c.name;

    PlannedOutput plan;
    plan.add_file(c.source, *reader->bytes());
    ASSERT_TRUE(rewrite(r, plan)) << c.name;
    if (c.edit) ASSERT_TRUE(apply_presentation_edit(plan, 900, 1'000'000, false, priming));
    const auto planned = home_.path("planned.mp4");
    auto saved = write_planned_mp4(
        plan, planned,
        r.track.codec == SourceCodec::H264 ? PlannedCodec::H264 : PlannedCodec::Hevc);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
    EXPECT_FALSE(*saved) << c.name;

    EXPECT_EQ(test::top_level_types(planned)[1], "moov") << c.name;
    EXPECT_EQ(test::sha256_of_file(planned), test::sha256_of_file(steps)) << c.name;
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
