/*
 * Drives the file and ring side of segment rotation through a handler whose clock the tests move
 * by hand, which makes segment ages, log spacing and watchdog limits exact. Frames reach a segment
 * in two ways: deliver sends them through the handler, while count_frames just fills the tallies
 * that finalize_segment compares and clears. Finished segments land in the handler's ring, which
 * the tests read back along with its failure and running fields. Where a loop calls start_real
 * again, that case begins with a new session.
 */
#include "app/src/adapters/recording/wgc_direct/segment_files.h"

#include <fmt/format.h>

#include <fstream>

#include "app/src/adapters/recording/capture/tests/media_oracle.h"
#include "app/src/adapters/recording/wgc_direct/tests/handler_fixture.h"
#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HandlerMachine;
using testing::HandlerSetup;

// One frame at 30 fps in 100 ns ticks: 10,000,000 / 30, rounded down.
constexpr std::int64_t kFrame30 = 333'333;
const std::string kDeferred =
    "deferred recording segment rotation until the first video frame arrives";

std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::size_t n) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{7});
}

class SegmentFilesTest : public HandlerMachine {
 protected:
  SegmentFiles& files() { return *files_; }
  SegmentFields& fields() { return handler_->segment(); }

  // Frames counted in the open segment without encoding them.
  void count_frames(std::vector<std::int64_t> times) {
    // The size is read before the vector is moved from; the other order would count zero frames.
    fields().frames_in_segment = times.size();
    fields().submitted_frame_times = std::move(times);
  }

  // A memory segment with `frames` timed frames, pushed through finalize.
  void push_memory_segment(std::int64_t first, int frames) {
    std::vector<std::int64_t> times;
    for (int i = 0; i < frames; ++i) times.push_back(first + i * kFrame30);
    count_frames(times);
    FinishedSegment finished;
    // The byte count is arbitrary: having bytes at all makes this a memory segment. Emitted times
    // stay unset, so finalize_segment has nothing to compare with the counted frames.
    finished.memory = bytes(100);
    ASSERT_TRUE(finalize_segment(*handler_, std::move(finished)));
  }

  // The housekeeping tick: a due segment is ticked.
  std::expected<void, std::string> housekeeping_tick() {
    if (!handler_->segment_due()) return {};
    return files().capture_tick(*handler_);
  }

  std::optional<std::string> failure() {
    auto f = handler_->context().ring->fields.lock();
    // A lock that cannot be taken looks the same as no failure here.
    return f ? (*f)->failure : std::nullopt;
  }
};

// The counter is used first and raised afterwards. Eight digits are a minimum width, so 123456789
// keeps all nine. The same codec number may mean different things to the two encoders, hence rows
// for both.
TEST_F(SegmentFilesTest, SegmentNamesCountFromZeroWithTheSessionsExtension) {
  struct Case {
    std::uint8_t nvenc;
    std::uint8_t codec;
    std::uint64_t counter;
    std::string name;
  };
  for (const Case& c :
       {Case{0, 1, 0, "segment_00000000.h264"}, Case{0, 1, 122, "segment_00000122.h264"},
        Case{1, 0, 5, "segment_00000005.h264"}, Case{1, 2, 7, "segment_00000007.h265"},
        Case{0, 2, 1, "segment_00000001.h265"},
        Case{0, 1, 123'456'789, "segment_123456789.h264"}}) {
    SCOPED_TRACE(c.name);
    start_real(HandlerSetup{.native_nvenc_first = c.nvenc, .codec = c.codec});
    fields().segment_counter = c.counter;
    // Set beforehand so that the reset is visible; the three seconds that follow likewise tell a
    // refreshed start time from the old one.
    fields().last_defer_log_at = clock_->now_steady();
    clock_->advance(seconds(3));
    next_segment_path(*handler_);
    EXPECT_EQ(fields().current_segment_path, path("segments") / c.name);
    EXPECT_EQ(fields().segment_counter, c.counter + 1);
    EXPECT_EQ(fields().segment_started_at, clock_->now_steady());
    EXPECT_FALSE(fields().last_defer_log_at);
  }
}

TEST_F(SegmentFilesTest, OpenFailsWhenTheSessionFolderCannotBeCreated) {
  start_real(HandlerSetup{});
  std::filesystem::remove_all(path("segments"));
  {
    // A plain file under the folder's name makes creating the directory fail.
    std::ofstream(path("segments")) << "a file";
  }
  const auto before = fields().segment_counter;
  auto opened = files().open_next_segment(*handler_);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("(os error "), std::string::npos) << opened.error();
  // A failed open must not use up a segment number.
  EXPECT_EQ(fields().segment_counter, before) << "nothing else changes";
}

// A due segment without frames waits for its first frame, logging at most
// once per 2 s.
TEST_F(SegmentFilesTest, DeferralLogsOncePerTwoSeconds) {
  start_real(HandlerSetup{.segment_seconds = 1});
  log::Capture logs;
  const auto opened_path = fields().current_segment_path;
  std::vector<int> logged_at_ms;
  // With 1 s segments the segment is long due at 3 s, so the first tick logs at once.
  clock_->advance(seconds(3));
  // ms tracks the age of the open segment, as the clock moves by the same 250 ms. The last tick is
  // at 7750, one step short of the 8 s at which the watchdog would end the wait. Of these ticks,
  // those at 3000, 5000 and 7000 are 2 s apart and log.
  for (int ms = 3000; ms <= 7750; ms += 250, clock_->advance(milliseconds(250))) {
    const auto before = logs.find(kDeferred).size();
    ASSERT_TRUE(housekeeping_tick());
    if (logs.find(kDeferred).size() > before) logged_at_ms.push_back(ms);
  }
  EXPECT_EQ(logged_at_ms, (std::vector<int>{3000, 5000, 7000}));
  EXPECT_EQ(logs.field(kDeferred, "source_id"), "wgc://monitor/1");
  EXPECT_EQ(fields().current_segment_path, opened_path) << "the segment stays open";
}

// The limit is the later of 8 s and the moment the segment falls due. A 1 s segment is due early
// but waits until 8000 ms; a 10 s segment is not ticked before 10,000 ms, and its error text still
// says 8 seconds.
TEST_F(SegmentFilesTest, WatchdogFiresAtEightSecondsOrAtALongerSegmentLength) {
  struct Case {
    std::uint32_t segment_seconds;
    int fires_at_ms;
  };
  for (const Case& c : {Case{1, 8000}, Case{8, 8000}, Case{10, 10'000}}) {
    SCOPED_TRACE(c.segment_seconds);
    start_real(HandlerSetup{.segment_seconds = c.segment_seconds});
    int ms = 0;
    std::expected<void, std::string> ticked;
    for (; ms <= 12'000; ms += 250) {
      ticked = housekeeping_tick();
      if (!ticked) break;
      // Advanced only after a tick that passed, so on leaving the loop ms is the age at which the
      // watchdog fired.
      clock_->advance(milliseconds(250));
    }
    EXPECT_EQ(ms, c.fires_at_ms);
    ASSERT_FALSE(ticked);
    const std::string text =
        "Capture source produced no video frames for 8 seconds. Make sure the game/window is "
        "visible and updating, or switch to a monitor capture source.";
    EXPECT_EQ(ticked.error(), text);
    EXPECT_EQ(failure(), text);
    EXPECT_FALSE((*handler_->context().ring->fields.lock())->running);
    EXPECT_TRUE(handler_->context().stop->load());
  }
}

TEST_F(SegmentFilesTest, WatchdogWithFootageRestartsTheSegmentAndKeepsTheRing) {
  start_real(HandlerSetup{.segment_seconds = 2});
  clock_->advance(seconds(2));
  // 60 frames at 30 fps fill the two seconds just passed, which gives the ring the 2 buffered
  // seconds expected in the log below.
  push_memory_segment(0, 60);
  next_segment_path(*handler_);
  // The number the next opened segment will take. The stalled segment already used the one before
  // it, so the restart must show up under a new name.
  const auto counter = fields().segment_counter;
  clock_->advance(seconds(8));
  log::Capture logs;
  ASSERT_TRUE(housekeeping_tick());
  EXPECT_EQ(logs.field("capture source produced no new frames; keeping existing clip buffer active",
                       "buffered_seconds"),
            "2");
  EXPECT_EQ(fields().segment_counter, counter + 1);
  EXPECT_EQ(fields().current_segment_path.filename(), fmt::format("segment_{:08}.h264", counter));
  EXPECT_TRUE(std::holds_alternative<MfSegmentWriter>(fields().writer));
  EXPECT_EQ(ring_segments().size(), 1u);
  EXPECT_FALSE(failure());
  EXPECT_FALSE(handler_->context().stop->load());
}

// The emitted and submitted sequences have to match exactly; equal counts are not enough. {10, 30,
// 20} against {10, 20, 30} is refused with 3 versus 3 in the text.
TEST_F(SegmentFilesTest, FinalizeChecksEmittedAgainstSubmittedFrames) {
  struct Case {
    std::string what;
    // An empty vector and an empty optional differ: the first says the encoder tracked its frames
    // and emitted none, which is an error, the second that it did not track them, which skips the
    // check.
    std::optional<std::vector<std::int64_t>> emitted;
    std::optional<std::string> error;
  };
  const std::string tail = " submitted frames; refusing incomplete or reordered footage";
  const std::vector<Case> cases = {
      {"one frame lost", std::vector<std::int64_t>{10, 20},
       "Encoder segment timing mismatch: 2 emitted versus 3" + tail},
      {"reordered", std::vector<std::int64_t>{10, 30, 20},
       "Encoder segment timing mismatch: 3 emitted versus 3" + tail},
      {"nothing emitted", std::vector<std::int64_t>{},
       "Encoder segment timing mismatch: 0 emitted versus 3" + tail},
      {"equal", std::vector<std::int64_t>{10, 20, 30}, std::nullopt},
      {"untracked", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_real(HandlerSetup{});
    count_frames({10, 20, 30});
    FinishedSegment finished;
    finished.memory = bytes(10);
    finished.emitted_frame_times = c.emitted;
    auto result = finalize_segment(*handler_, std::move(finished));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // Refused footage must not reach the ring.
      EXPECT_TRUE(ring_segments().empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      auto ring = ring_segments();
      ASSERT_EQ(ring.size(), 1u);
      EXPECT_EQ(ring[0].frame_timestamps, (std::vector<std::int64_t>{10, 20, 30}));
      EXPECT_TRUE(fields().submitted_frame_times.empty());
      EXPECT_EQ(fields().frames_in_segment, 0u);
    }
  }
}

// A single frame takes the session's rate (60 here): its frame time, not a
// whole second, ends the segment's span.
TEST_F(SegmentFilesTest, DurationIsWholeSecondsAndFpsIsRounded) {
  struct Case {
    milliseconds elapsed;
    int frames;
    std::uint32_t duration;
    std::uint32_t fps;
  };
  // Elapsed time is cut to whole seconds, at least 1, and the rate is frames over that figure. 400
  // ms counts as 1 s, so 24 frames give 24 fps; 2600 ms counts as 2 s, so 156 frames give 78; 61
  // frames in 2 s are 30.5, rounded to 31.
  for (const Case& c : {Case{milliseconds(400), 24, 1, 24}, Case{milliseconds(2600), 156, 2, 78},
                        Case{milliseconds(3000), 1, 3, 60}, Case{milliseconds(2000), 61, 2, 31}}) {
    SCOPED_TRACE(c.frames);
    // Ten-second segments leave room for the longest case, 3 s.
    start_real(HandlerSetup{.segment_seconds = 10});
    clock_->advance(c.elapsed);
    push_memory_segment(0, c.frames);
    auto ring = ring_segments();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].fps, c.fps);
    if (c.frames == 1) {
      const auto span = segment_time_span(ring[0]);
      ASSERT_TRUE(span.has_value());
      // One frame at 60 fps in ticks: 10,000,000 / 60, rounded down.
      EXPECT_EQ(span->end - span->start, 166'666);
    }
    // The ring holds this one segment, so its total is the segment's recorded duration.
    EXPECT_EQ((*handler_->context().ring->fields.lock())->ring.total_seconds(), c.duration);
    EXPECT_EQ(ring[0].width, 64u);
    EXPECT_TRUE(ring[0].finalized);
  }
}

// Memory segments keep the open segment's name; a missing file without
// bytes is no segment at all, whatever was counted, and what was counted
// for it must not leak into the next segment's timing check.
TEST_F(SegmentFilesTest, EmptySegmentsAreSkippedAndForgetTheirFrames) {
  struct Case {
    std::string what;
    std::vector<std::int64_t> counted;
    bool memory;
    bool file;
    bool pushed;
  };
  // Two things are needed for a push: counted frames, and either bytes or an existing file. The
  // first row has bytes and a file but no frames, the second has frames but neither bytes nor
  // file, and both are skipped.
  for (const Case& c : {Case{"no frames counted", {}, true, true, false},
                        Case{"frames but no bytes and no file", {10, 20}, false, false, false},
                        Case{"memory without a file", {10, 20}, true, false, true},
                        Case{"file on disk", {10, 20}, false, true, true}}) {
    SCOPED_TRACE(c.what);
    start_real(HandlerSetup{});
    log::Capture logs;
    count_frames(c.counted);
    FinishedSegment finished;
    finished.path = path("segments") / "written_by_writer.h264";
    // Removes what an earlier case may have written, so that `file` alone decides whether the path
    // exists.
    std::filesystem::remove(finished.path);
    if (c.file) std::ofstream(finished.path) << "stream";
    if (c.memory) finished.memory = bytes(4);
    // Read before finalize_segment, which may replace the open path with the writer's own.
    const auto open_path = fields().current_segment_path;
    ASSERT_TRUE(finalize_segment(*handler_, std::move(finished)));
    auto ring = ring_segments();
    ASSERT_EQ(ring.size(), c.pushed ? 1u : 0u);
    EXPECT_EQ(fields().frames_in_segment, 0u);
    EXPECT_TRUE(fields().submitted_frame_times.empty());
    if (!c.pushed) {
      // Tells the two kinds of skip apart: true for the row without frames, whose file is there,
      // false for the row without a file.
      EXPECT_EQ(logs.field("skipped empty recording segment", "path_exists"),
                c.file ? "true" : "false");
      continue;
    }
    const auto expected = c.file ? path("segments") / "written_by_writer.h264" : open_path;
    EXPECT_EQ(ring[0].path, expected);
    EXPECT_EQ(fields().current_segment_path, expected);
  }

  // After a skip the next segment's own frames pass the check.
  start_real(HandlerSetup{});
  count_frames({10, 20});
  ASSERT_TRUE(finalize_segment(*handler_, FinishedSegment{}));
  // Appended the way an arriving frame would be. count_frames would overwrite the list and hide a
  // leftover: had 10 and 20 survived the skip, the one emitted frame would face three submitted
  // ones.
  fields().frames_in_segment = 1;
  fields().submitted_frame_times.push_back(30);
  FinishedSegment next;
  next.memory = bytes(4);
  next.emitted_frame_times = std::vector<std::int64_t>{30};
  EXPECT_TRUE(finalize_segment(*handler_, std::move(next)));
}

// Without a failure the ring and its files go; with one, both stay so that the footage can still
// be used. `running` ends up false either way.
TEST_F(SegmentFilesTest, ClearReplayRingKeepsFootageOnlyWhenAFailureIsRecorded) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    start_real(HandlerSetup{});
    std::vector<std::filesystem::path> written;
    for (int i = 0; i < 2; ++i) {
      // Frame times 1 and 101 keep the two segments in order.
      count_frames({i * 100 + 1});
      FinishedSegment finished;
      finished.path = path("segments") / fmt::format("segment_{}.h264", i);
      std::ofstream(finished.path) << "stream";
      written.push_back(finished.path);
      ASSERT_TRUE(finalize_segment(*handler_, std::move(finished)));
    }
    if (failed) {
      (*handler_->context().ring->fields.lock())->failure =
          "Encoder segment timing mismatch: 2 emitted versus 3 submitted frames; refusing "
          "incomplete or reordered footage";
    }
    files().clear_replay_ring(*handler_);
    EXPECT_FALSE((*handler_->context().ring->fields.lock())->running);
    EXPECT_EQ(ring_segments().size(), failed ? 2u : 0u);
    for (const auto& file : written) EXPECT_EQ(std::filesystem::exists(file), failed) << file;
    std::filesystem::remove_all(path("segments"));
  }
}

TEST_F(SegmentFilesTest, PushHonoursTheQueuedClipsPin) {
  struct Case {
    std::int64_t pending;
    std::size_t kept;
  };
  // Retention is 2 s and three 1 s segments arrive, so without a pin the third push drops the
  // first. A pin at tick 1 lies before that segment's end, 29 * 333,333 + 333,333 = 9,999,990, and
  // all three stay. The pin is not part of the session, so start_real is not relied on to reset it
  // and the test puts back the empty value at the end.
  for (const Case& c : {Case{::torvex::recording::kNoPendingClipWindow, 2}, Case{1, 3}}) {
    SCOPED_TRACE(c.pending);
    ::torvex::recording::pending_clip_window_start().store(c.pending);
    start_real(HandlerSetup{.retention_seconds = 2});
    for (int i = 0; i < 3; ++i) {
      clock_->advance(seconds(1));
      push_memory_segment(i * 10'000'000, 30);
      next_segment_path(*handler_);
    }
    EXPECT_EQ(ring_segments().size(), c.kept);
  }
  ::torvex::recording::pending_clip_window_start().store(::torvex::recording::kNoPendingClipWindow);
}

// A request raised while the segment is due by time survives that rotation
// and closes the next segment at once; a request with no frames in the open
// segment is used up by the deferral.
TEST_F(SegmentFilesTest, RotationRequestIsKeptOrConsumed) {
  start_real(HandlerSetup{.fps = 30, .segment_seconds = 1});
  auto request = handler_->context().rotate_requested;
  std::int64_t t = 0;
  std::uint64_t index = 0;
  // The clock stands still over these frames, so none of them closes the segment.
  for (int i = 0; i < 30; ++i, t += kFrame30) ASSERT_TRUE(deliver(t, index++));
  clock_->advance(seconds(1));
  request->store(true);
  // This frame joins the segment first and then closes it, because its second is over. Time alone
  // explains the rotation, so the request is not spent on it.
  ASSERT_TRUE(deliver(t, index++));
  t += kFrame30;
  EXPECT_EQ(ring_segments().size(), 1u);
  EXPECT_TRUE(request->load()) << "kept for the next segment";
  // No time has passed since the rotation; the waiting request is what closes this segment, after
  // a single frame.
  ASSERT_TRUE(deliver(t, index++));
  t += kFrame30;
  EXPECT_FALSE(request->load());
  ASSERT_EQ(ring_segments().size(), 2u);
  EXPECT_EQ(ring_segments()[1].frame_timestamps.size(), 1u) << "the short next segment";

  log::Capture logs;
  request->store(true);
  // The request alone makes the segment due, even with no frames in it.
  EXPECT_TRUE(handler_->segment_due());
  ASSERT_TRUE(files().capture_tick(*handler_));
  EXPECT_FALSE(request->load());
  EXPECT_EQ(logs.find(kDeferred).size(), 1u);
  EXPECT_EQ(ring_segments().size(), 2u) << "nothing closed";
}

TEST_F(SegmentFilesTest, DiskRotationClosesAFileThatProbesAsH264) {
  start_real(
      HandlerSetup{.native_nvenc_first = 1, .storage_kind = 1, .fps = 30, .segment_seconds = 1});
  std::int64_t t = 0;
  std::uint64_t index = 0;
  for (int i = 0; i < 30; ++i, t += kFrame30) {
    ASSERT_TRUE(deliver(t, index++));
    // Ticks of 100 ns turned into nanoseconds. Thirty steps of 33,333,300 ns make 999,999,000 ns,
    // which is 1,000 ns short of the 1 s segment, so no frame in the loop rotates.
    clock_->advance(std::chrono::nanoseconds(kFrame30 * 100));
  }
  // Carries the clock past the missing 1,000 ns, so the next frame finds the segment due.
  clock_->advance(milliseconds(1));
  ASSERT_TRUE(deliver(t, index++)) << "the boundary frame rotates";
  auto ring = ring_segments();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_FALSE(ring[0].memory);
  EXPECT_EQ(ring[0].path.filename(), "segment_00000000.h264");
  // The thirty frames of the loop plus the boundary frame, which belongs to the segment it closes.
  EXPECT_EQ(ring[0].frame_timestamps.size(), 31u);
  EXPECT_EQ(fields().current_segment_path.filename(), "segment_00000001.h264");
  ASSERT_TRUE(std::holds_alternative<NvencSegmentWriter>(fields().writer));
  EXPECT_FALSE(std::get<NvencSegmentWriter>(fields().writer).session) << "a fresh writer";

  // Needs ffprobe on the machine. The first run decodes the stream to count its frames; the second
  // reads just its beginning and prints the picture type.
  const auto probe = capture::testing::run_command(
      fmt::format("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                  "stream=codec_name,nb_read_frames -of default=nw=1 '{}'; ffprobe -v error "
                  "-show_entries frame=pict_type -read_intervals %+#1 -of csv=p=0 '{}'",
                  ring[0].path.string(), ring[0].path.string()));
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=31"), std::string::npos) << probe;
  EXPECT_NE(probe.find("\nI"), std::string::npos) << probe;
}

TEST_F(SegmentFilesTest, ScaleFactsAreLoggedAndRecordedOnlyWhenTheyChange) {
  const std::string message = "recording capture scale path";
  struct Step {
    std::uint8_t nvenc;
    std::uint32_t content;
    std::uint32_t texture;
    bool logged;
    bool downscale;
    bool padding;
    std::string path;
  };
  const std::string none = "none - source already matches output";
  // The output is 64 wide. Content of another size turns scaling on, which includes the smaller
  // 48; a texture wider than its content, such as 96 around 64, is padding. The second step
  // repeats the first and must not log. The last one shows that the scaler's name depends on which
  // encoder comes first.
  const std::vector<Step> steps = {
      {0, 64, 64, true, false, false, none},
      {0, 64, 64, false, false, false, none},
      {0, 64, 96, true, false, true, none},
      {0, 48, 96, true, true, true, "d3d11-video-processor encoder scaler"},
      {1, 48, 48, true, true, false, "d3d11-video-processor pre-encode scaler"},
  };
  std::optional<std::uint8_t> kind;
  log::Capture logs;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << int(s.nvenc) << " " << s.content << " " << s.texture);
    // Restarts only when the encoder changes, so that the steps sharing a session are compared
    // with the one before. The empty optional differs from any value, which makes the first step
    // start a session.
    if (kind != s.nvenc) {
      start_real(HandlerSetup{.native_nvenc_first = s.nvenc});
      kind = s.nvenc;
    }
    const auto before = logs.find(message).size();
    auto frame = captured(0, 0, HandlerMachine::frame(s.texture, s.texture, 0));
    // The texture keeps its own size; only the content area is changed, and the gap between them
    // is what counts as padding.
    frame.content_width = frame.content_height = s.content;
    files().choose_scale_path(*handler_, frame);
    EXPECT_EQ(logs.find(message).size() - before, s.logged ? 1u : 0u);
    // Read after silent steps as well: the recorded facts have to stay in place when nothing is
    // logged.
    auto recorded = (*handler_->context().ring->fields.lock())->diagnostics;
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->source_width, s.content);
    EXPECT_EQ(recorded->texture_width, s.texture);
    EXPECT_EQ(recorded->output_width, 64u);
    EXPECT_EQ(recorded->downscale_active, s.downscale);
    EXPECT_EQ(recorded->wgc_padding_active, s.padding);
    EXPECT_EQ(recorded->downscale_path, s.path);
    EXPECT_EQ(recorded->encoder, handler_->context().encoder_label);
    EXPECT_TRUE(recorded->avoids_3d_shader_path);
  }
}

TEST(RingWindowEntry, TakesThePacketsAndSkipsAnEmptyEntry) {
  // The packet carries no bytes, yet it still counts as a chunk.
  AudioWindowEntry entry{"Game audio", {audio::AacPacket{nullptr, 5, 10, 48'000, 2}}};
  auto group = ring_window_entry("app:42", entry);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->source_id, "app:42");
  EXPECT_EQ(group->track_label, "Game audio");
  EXPECT_EQ(group->chunks.size(), 1u);
  // The packets were moved out of the entry, so asking a second time finds it empty and yields no
  // group.
  EXPECT_TRUE(entry.packets.empty());
  EXPECT_FALSE(ring_window_entry("app:42", entry));
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
