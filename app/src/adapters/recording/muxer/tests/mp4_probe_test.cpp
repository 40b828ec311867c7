/*
 * Checks the MP4 readers against small synthetic files whose tables are known to the tick: the
 * video probe, the edit sample counter, the cadence reader and the saved-file diagnostics. A test
 * describes tracks, the fixture turns them into a file on disk, and a reader's values or error
 * text are compared with the expected ones. The diagnostics are judged by the events they log, so
 * a log capture has to be alive before they are called. The last test measures memory instead of
 * values, to show that the size of the media data does not matter.
 */
#include "app/src/adapters/recording/muxer/mp4_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::SyntheticTrack;
using test::TempHome;

class ProbeTest : public ::testing::Test {
 protected:
  // Reuses one file name, so a returned path shows the newest file written; use it before the next
  // call.
  std::filesystem::path write(const test::SyntheticFile& file) {
    const auto path = home_.path("probe.mp4");
    test::write_file(path, test::synthetic_mp4(file));
    return path;
  }
  TempHome home_;
};

// Cases change a default track of 300 samples of 3000 ticks at 90 kHz, which is 900000 ticks or 10
// s.
TEST_F(ProbeTest, SummaryAndTimingChecks) {
  struct Case {
    const char* name;
    std::function<void(SyntheticTrack&)> change;
    std::string result;  // "count duration fps" or the error text
  };
  const std::string mismatch =
      "invalid MP4 video metadata: video sample table does not match declared track timing";
  // The declared media duration may differ from the stts total by 90 ticks, 1 ms at 90 kHz, while
  // 91 is refused. The edit case keeps 9000 movie ticks at timescale 1000, so 9 s or 270 frames of
  // 3000 ticks. In the overflow case one product of two 0xFFFFFFFF factors still fits in 64 bits,
  // but the sum of two such products does not.
  const std::vector<Case> cases = {
      {"300 samples", [](SyntheticTrack&) {}, "300 10 30"},
      {"mdhd 90 ticks off", [](SyntheticTrack& t) { t.media_duration = 900090; }, "300 10.001 30"},
      {"mdhd 91 ticks off", [](SyntheticTrack& t) { t.media_duration = 900091; }, mismatch},
      {"stts covers 299", [](SyntheticTrack& t) { t.stts = {{299, 3000}}; }, mismatch},
      // Frame durations that vary: the media may end one longest frame later.
      {"variable, mdhd one frame on",
       [](SyntheticTrack& t) {
         // 150 × 3000 + 75 × 6000 is 900000 ticks, and the longest frame, 6000, raises the
         // accepted end to 906000. That is 10.0667 s, and 225 frames over it give 22.35, reported
         // as 22.
         t.stts = {{150, 3000}, {75, 6000}};
         t.sample_count = 225;
         t.media_duration = 906000;
       },
       "225 10.066666666666666 22"},
      {"variable, mdhd past one frame",
       [](SyntheticTrack& t) {
         t.stts = {{150, 3000}, {75, 6000}};
         t.sample_count = 225;
         // One tick beyond the total plus the longest frame.
         t.media_duration = 906001;
       },
       mismatch},
      {"variable, mdhd short",
       [](SyntheticTrack& t) {
         t.stts = {{150, 3000}, {75, 6000}};
         t.sample_count = 225;
         // 91 ticks below the total of 900000: the one-frame allowance applies to a longer media
         // duration, not to a shorter one.
         t.media_duration = 899909;
       },
       mismatch},
      {"edit at 6000 for 9 s", [](SyntheticTrack& t) { t.elst = {{9000, 6000}}; }, "270 9 30"},
      // Nothing is shown for the first 33 ms; the file still lasts 10 s.
      {"empty edit first", [](SyntheticTrack& t) { t.elst_v0 = {{33, -1}, {9967, 0}}; },
       "300 10 30"},
      {"width 0",
       [](SyntheticTrack& t) {
         t.width = 0;
         t.media_duration = 1;  // the dimensions are checked first
       },
       "invalid MP4 video metadata: video track has zero dimensions"},
      {"zero timing", [](SyntheticTrack& t) { t.media_duration = 0; },
       "invalid MP4 video metadata: video track has missing or zero sample timing"},
      {"timing overflow",
       [](SyntheticTrack& t) { t.stts = {{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}}; },
       "invalid MP4 video metadata: video sample timing overflows"},
  };
  for (const auto& c : cases) {
    // A fresh track for each case, so one case's change cannot leak into the next.
    SyntheticTrack t;
    c.change(t);
    auto summary = probe_mp4_video_track(write({.tracks = {t}}));
    // Success and failure are folded into one string, so a case that fails where it should succeed
    // prints the error text in the mismatch.
    const std::string got = summary ? fmt::format("{} {} {}", summary->sample_count,
                                                  summary->duration_seconds, summary->fps)
                                    : summary.error().display();
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// 9 s at 90 kHz is 810000 ticks, or 270 frames of 3000. The other calls pin the limits: a length
// past the table stops at its 300 samples, and a zero length or an empty table still counts as 1.
TEST_F(ProbeTest, CountSamplesInEdit) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stts = {{300, 3000}};
  EXPECT_EQ(count_samples_in_edit(9.0, 90000, stts, 6000), 270u);
  EXPECT_EQ(count_samples_in_edit(0.0, 90000, stts, 0), 1u);
  EXPECT_EQ(count_samples_in_edit(100.0, 90000, stts, 0), 300u);
  EXPECT_EQ(count_samples_in_edit(1.0, 90000, {}, 0), 1u);
  // Ten samples that cover no time at all also count as 1, neither 0 nor 10.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> zero = {{10, 0}};
  EXPECT_EQ(count_samples_in_edit(1.0, 90000, zero, 0), 1u);
}

TEST_F(ProbeTest, CadenceMediansAndAudioOnly) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
    double median;
  };
  // The mean of the first table would be 3100 ticks, but its middle samples last 3000. In the
  // second the middle samples, 150 and 151, fall in the 6000 run. The totals, 930000 and 1380000
  // ticks, do not match the declared 900000, and the cadence is read all the same.
  for (const auto& c : {Case{{{290, 3000}, {10, 6000}}, 3000.0 / 90000},
                        Case{{{140, 3000}, {160, 6000}}, 6000.0 / 90000}}) {
    SyntheticTrack t;
    t.stts = c.stts;
    auto cadence = read_mp4_cadence(write({.tracks = {t}}));
    ASSERT_TRUE(cadence) << cadence.error().display();
    EXPECT_EQ(cadence->sample_count, 300u);
    EXPECT_DOUBLE_EQ(cadence->median_frame_seconds, c.median);
  }
  // Both readers refuse a file with audio only, but each with its own wording, so the two texts
  // are checked separately.
  SyntheticTrack audio{.entry = "mp4a", .timescale = 48000, .sample_count = 2};
  audio.stts = {{2, 1024}};
  const auto path = write({.tracks = {audio}});
  EXPECT_EQ(probe_mp4_video_track(path).error().display(),
            "muxing unsupported for MP4 upload artifact contains no H.264/HEVC video track");
  EXPECT_EQ(read_mp4_cadence(path).error().display(),
            "muxing unsupported for MP4 contains no H.264/HEVC video track");
}

TEST_F(ProbeTest, DiagnosticsEvents) {
  struct Case {
    const char* name;
    test::SyntheticFile file;
    std::vector<std::string> messages;
    // Compared as a list, so the order of the fields counts as well as their names.
    std::vector<std::string> fields;  // of the first event
  };
  SyntheticTrack avc;
  avc.stts = {{300, 3000}};
  // An stss box with no entries says that no sample is a sync sample, whereas a missing box, as in
  // `avc`, makes every sample one.
  SyntheticTrack empty_stss = avc;
  empty_stss.stss = std::vector<std::uint32_t>{};
  SyntheticTrack hvc1 = avc;
  hvc1.entry = "hvc1";
  hvc1.hvcc = test::sample_hvcc();
  // Same hvcC payload, other sample entry: the HEVC note is expected for "hvc1" but not for
  // "hev1".
  SyntheticTrack hev1 = hvc1;
  hev1.entry = "hev1";
  SyntheticTrack audio{.entry = "mp4a", .timescale = 48000, .sample_count = 2};
  audio.stts = {{2, 1024}};
  const std::vector<std::string> all = {"path",
                                        "source",
                                        "codec_tag",
                                        "moov_first",
                                        "duration_seconds",
                                        "width",
                                        "height",
                                        "fps",
                                        "sample_count",
                                        "first_sync_sample",
                                        "first_sync_time_seconds",
                                        "leading_samples_dropped",
                                        "leading_duration_dropped_units"};
  std::vector<std::string> no_sync = all;
  // Positions 9 and 10 are the two first_sync fields, which are left out when there is no sync
  // sample to report.
  no_sync.erase(no_sync.begin() + 9, no_sync.begin() + 11);
  const char* note =
      "valid HEVC MP4 uses hvc1+hvcC; Discord/iOS embed rejection after this point is a platform "
      "HEVC limitation, not a muxer failure";
  const std::vector<Case> cases = {
      {"avc1 tail moov", {.tracks = {avc}}, {"saved MP4 diagnostics"}, all},
      {"empty stss",
       {.tracks = {empty_stss}, .moov_first = true},
       {"saved MP4 diagnostics"},
       no_sync},
      {"hvc1", {.tracks = {hvc1}}, {"saved MP4 diagnostics", note}, all},
      {"hev1", {.tracks = {hev1}}, {"saved MP4 diagnostics"}, all},
      {"audio only",
       {.tracks = {audio}},
       {"saved MP4 diagnostics: no video track"},
       {"path", "source", "size_bytes", "moov_first", "leading_samples_dropped"}},
  };
  for (const auto& c : cases) {
    const auto path = write(c.file);
    log::Capture capture;
    saved_mp4_diagnostics(path, "elementary mux", 6000, 2);
    std::vector<std::string> messages, fields;
    for (const auto& e : capture.events()) {
      // Events logged under other targets would upset the exact list of messages.
      if (e.target != kLogTarget) continue;
      messages.push_back(e.message);
      if (messages.size() == 1) {
        for (const auto& f : e.fields) fields.push_back(f.name);
      }
    }
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_EQ(fields, c.fields) << c.name;
    const auto first = capture.events().front();
    auto value = [&](std::string_view name) {
      for (const auto& f : first.fields) {
        if (f.name == name) return f.value;
      }
      // An absent field yields a value that no check expects, so it shows up as a failed
      // comparison.
      return std::string("-");
    };
    EXPECT_EQ(value("moov_first"), c.file.moov_first ? "true" : "false") << c.name;
    EXPECT_EQ(value("leading_samples_dropped"), "2") << c.name;
    if (std::string(c.name) == "avc1 tail moov") {
      EXPECT_EQ(value("codec_tag"), "avc1");
      EXPECT_EQ(value("first_sync_sample"), "1");
      EXPECT_EQ(value("first_sync_time_seconds"), "0");
      EXPECT_EQ(value("leading_duration_dropped_units"), "6000");
    }
    if (std::string(c.name) == "hev1") {
      EXPECT_EQ(value("codec_tag"), "hev1");
    }
  }

  // A first sample whose bytes lie past the end of the file.
  {
    Bytes bytes = test::synthetic_mp4({.tracks = {avc}});
    for (std::size_t i = 0; i + 16 <= bytes.size(); ++i) {
      if (std::string_view(reinterpret_cast<const char*>(&bytes[i]), 4) == "stco") {
        // From the type at i, 4 bytes of version and flags and 4 of entry count come first, so the
        // first chunk offset is at i + 12. It becomes 0x7F7F7F7F, about 2.1 GB, far past this
        // small file.
        for (int k = 0; k < 4; ++k) bytes[i + 12 + k] = 0x7F;
      }
    }
    test::write_file(home_.path("past.mp4"), bytes);
    log::Capture capture;
    saved_mp4_diagnostics(home_.path("past.mp4"), "elementary mux", 0, 0);
    // The failure event stands alone: no partial diagnostics are logged before it.
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, "failed to collect saved MP4 diagnostics");
  }

  log::Capture capture;
  saved_mp4_diagnostics(home_.path("missing.mp4"), "elementary mux", 0, 0);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "failed to collect saved MP4 diagnostics");
  EXPECT_EQ(capture.field("failed to collect saved MP4 diagnostics", "error"),
            "I/O error: No such file or directory");
}

// The probe and the diagnostics read the movie box and at most the first
// sample, never the media data: a 2 GiB hole behind the samples costs nothing.
TEST_F(ProbeTest, SparseMediaDataIsNeverRead) {
  if (test::kUnderAddressSanitizer) GTEST_SKIP() << "RSS is not meaningful under ASan";
  SyntheticTrack t;
  // With the movie box first, mdat ends the file, so growing the file moves no box and leaves the
  // chunk offsets valid.
  Bytes file = test::synthetic_mp4({.tracks = {t}, .moov_first = true});
  // Grow the mdat (the last box) to 2 GiB with a hole.
  const std::uint64_t big = 2ull << 30;
  std::size_t mdat = 0;
  for (std::size_t i = 0; i + 4 <= file.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(&file[i]), 4) == "mdat") {
      // A box starts with its 4-byte size, just before the type that was found.
      mdat = i - 4;
      break;
    }
  }
  // From the start of mdat to the new end of the file. Just under 2 GiB, it still fits the 32-bit
  // size field, written big-endian below.
  const std::uint64_t mdat_size = big - mdat;
  for (int i = 0; i < 4; ++i) file[mdat + i] = static_cast<std::uint8_t>(mdat_size >> (24 - 8 * i));
  const auto path = home_.path("sparse.mp4");
  test::write_file(path, file);
  // Extending by truncate adds a range that reads as zeros without being written out.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(big)), 0);

  // A peak never falls again, so the growth across both calls is measured, in a process of its
  // own. An empty string means success.
  auto child = test::run_in_child([&]() -> std::string {
    const std::uint64_t before = test::peak_rss_bytes();
    auto summary = probe_mp4_video_track(path);
    if (!summary) return summary.error().display();
    saved_mp4_diagnostics(path, "elementary mux", 0, 0);
    const std::uint64_t grown = test::peak_rss_bytes() - before;
    // 64 MiB is a 32nd of the file, so reading the media data into memory would go far beyond it.
    if (grown >= (64u << 20)) return fmt::format("peak RSS grew by {} bytes", grown);
    return "";
  });
  EXPECT_TRUE(child.exited && child.code == 0) << child.message;
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
