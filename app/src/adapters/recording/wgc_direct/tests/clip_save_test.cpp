/*
 * Runs save_clip_from_ring against real encoded segments and checks the clip, its record, the logs
 * and the time spent waiting. The fixture fills a ring with one-second segments, and run_save
 * performs the save on a second thread while the test thread moves a manual clock. Waits are
 * therefore counted in clock time, not real time. Most inputs are fixture members that the save's
 * callbacks read when called, so a test can change them between saves.
 */
#include "app/src/adapters/recording/wgc_direct/clip_save.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/adapters/recording/wgc_direct/tests/clip_fixtures.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::elementary_stream;
using testing::segment_of;

using testing::kSecond;
// The grain of every measured wait; upper bounds in the tests allow a few of these steps on top of
// the expected time.
constexpr auto kStep = 10ms;

struct SaveRun {
  RecordingResult<records::SavedClip> result;
  /// Clock time the save spent waiting.
  std::chrono::nanoseconds waited{0};
};

class ClipSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parts hold their own pointer to the ring, so a test that replaces ring_ must assign
    // parts_.ring again. The lambdas below capture the fixture instead and see changed members
    // without that.
    parts_.ring = ring_;
    parts_.rotate_requested = rotate_;
    parts_.segment_seconds = 1;
    parts_.source_id = "wgc://monitor/1";
    parts_.clock = clock_;
    parts_.recorder_now = [this] { return recorder_now_; };
    parts_.memory = [this] { return memory_; };
    // Stands in for the mixer: it ignores the stored chunks and the selection, counts the call and
    // returns what the test put in mixed_.
    parts_.mix_audio = [this](audio::AudioChunkStore&, const ClipSelection&) {
      ++mixes_;
      return mixed_;
    };
    parts_.clips_dir = [this] { return clips_; };
  }

  /// Pushes one second of H.264 starting at `second`, held in memory.
  void push(int second) {
    // Three pictures are reused in turn, so neighbouring seconds differ while ffmpeg encodes at
    // most three streams for any number of pushes.
    auto s =
        segment_of(elementary_stream(false, second % 3), kH264ElementaryStream, second * kSecond);
    // A failed ASSERT returns from this helper only; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(push_segment(*ring_, std::move(s), 1, limits_, clock_->now_steady()));
  }

  // Changes the fields under the ring's lock, then notifies, so that a save already waiting looks
  // at them again.
  void with_fields(const std::function<void(SegmentRingFields&)>& fn) {
    ASSERT_TRUE(ring_->fields.with(fn));
    ring_->changed.notify_all();
  }

  /// Runs the save on its own thread and moves the clock while it waits;
  /// `at_wait` runs once, instead of a step, at the first wait after the
  /// save has waited `after`.
  SaveRun run_save(const ClipSaveRequest& request, std::function<void()> at_wait = {},
                   std::chrono::nanoseconds after = 0ns) {
    std::atomic<bool> done{false};
    std::optional<RecordingResult<records::SavedClip>> result;
    std::thread saver([&] {
      result.emplace(save_clip_from_ring(parts_, request));
      done = true;
    });
    // The result type needs a value from the start; this placeholder is replaced once the save has
    // finished.
    SaveRun run{std::unexpected(RecordingError::adapter("not run")), 0ns};
    while (!done) {
      // With no waiter the save is working or has not started, so the clock stands still and
      // encoding or disk time never counts as waiting.
      if (clock_->waiter_count() == 0) {
        std::this_thread::yield();
        continue;
      }
      // With `after` at 500 ms the clock first takes 50 steps of 10 ms, then the callback runs.
      // The exchange empties at_wait before calling it, so the next pass steps the clock again.
      // Time the callback itself adds to the clock is not counted in `waited`.
      if (at_wait && run.waited >= after) {
        std::exchange(at_wait, nullptr)();
        continue;
      }
      clock_->advance(kStep);
      run.waited += kStep;
    }
    saver.join();
    // The join makes the result readable here: the saver fills it before setting `done`.
    run.result = std::move(*result);
    return run;
  }

  static ClipSaveRequest request(std::uint32_t seconds, std::optional<std::int64_t> end_at = {}) {
    ClipSaveRequest r;
    r.clip_seconds = seconds;
    r.end_at_100ns = end_at;
    r.title = "road check";
    return r;
  }

  // Declared first because clips_ is built from it, and so that the folder outlives the other
  // members.
  testing::TempHome home_;
  fs::path clips_ = home_.path("clips");
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  std::shared_ptr<SegmentRingState> ring_ = std::make_shared<SegmentRingState>();
  std::shared_ptr<std::atomic<bool>> rotate_ = std::make_shared<std::atomic<bool>>(false);
  RingLimits limits_{30, 1ULL << 40, std::nullopt};
  std::optional<std::int64_t> recorder_now_ = 100 * kSecond;
  // Three different values, so a log field that reported the wrong one would show up.
  std::optional<ProcessMemory> memory_ = ProcessMemory{300u << 20, 400u << 20, 500u << 20};
  std::optional<SavedClipAudio> mixed_;
  int mixes_ = 0;
  ClipSaveParts parts_;
};

// A segment's end is exclusive, so with three seconds buffered the last covered tick is 3 s minus
// one. A covered press saves at once; otherwise the save raises the rotate flag and waits 500 ms
// for a new segment. None arrives here, and the save still succeeds with the two seconds it can
// take from the ring.
TEST_F(ClipSaveTest, RotationIsRequestedUnlessThePressIsCovered) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> end_at;
    bool rotation;
    std::chrono::milliseconds waited;
  };
  // The ring holds [0 s, 3 s).
  const Case cases[] = {
      {"no press time", std::nullopt, true, 500ms},
      {"press inside the newest segment", 2 * kSecond + kSecond / 2, false, 0ms},
      {"press exactly at the newest end", 3 * kSecond - 1, false, 0ms},
      {"press after the newest end", 4 * kSecond, true, 500ms},
  };
  for (int s = 0; s < 3; ++s) push(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag outlives a save, so a rotation from the case before would otherwise be seen again.
    rotate_->store(false);
    auto run = run_save(request(2, c.end_at));
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(rotate_->load(), c.rotation);
    EXPECT_GE(run.waited, c.waited);
    EXPECT_LE(run.waited, c.waited + 2 * kStep);
    EXPECT_EQ(run.result->duration_seconds, 2u);
    EXPECT_EQ(run.result->container, "MP4");
  }
}

// Two of the three requested seconds are buffered when the save starts. The third is pushed at its
// first wait, so the wait must end well before the full 500 ms and the clip must include the new
// segment.
TEST_F(ClipSaveTest, APushDuringTheRotationWaitEndsItAndIsSaved) {
  for (int s = 0; s < 2; ++s) push(s);
  auto run = run_save(request(3), [&] {
    // A later push carries a later time than the one the save remembers.
    clock_->advance(1ms);
    push(2);
  });
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_LT(run.waited, 100ms);
  EXPECT_EQ(run.result->duration_seconds, 3u);
}

// A one-second segment allows 1000 + 750 = 1750 ms since the last push, and a two-second one 2750
// ms. The limit itself still passes, and one millisecond more is refused if capture has stopped.
// While capture is running, a stale buffer is saved anyway and a debug record says how old it is.
TEST_F(ClipSaveTest, FreshnessLimitIsTheSegmentLengthPlus750Ms) {
  struct Case {
    const char* name;
    std::uint32_t segment_seconds;
    std::chrono::milliseconds since_push;
    bool running;
    bool saved;
    bool debug_record;
  };
  const Case cases[] = {
      {"exactly at the limit", 1, 1750ms, false, true, false},
      {"just past the limit, stopped", 1, 1751ms, false, false, false},
      {"long stale, still running", 2, 10s, true, true, true},
      {"long stale, stopped", 2, 10s, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ring per case keeps the push time of the case before out of the age being measured.
    ring_ = std::make_shared<SegmentRingState>();
    parts_.ring = ring_;
    parts_.segment_seconds = c.segment_seconds;
    push(0);
    clock_->advance(c.since_push);
    with_fields([&](SegmentRingFields& f) { f.running = c.running; });
    log::Capture logs;
    // The press is covered, so no rotation wait moves the clock further.
    auto run = run_save(request(1, kSecond / 2));
    ASSERT_EQ(run.result.has_value(), c.saved) << (run.result ? "" : run.result.error().display());
    if (!c.saved) {
      EXPECT_EQ(run.result.error().display(), "adapter failure: " + std::string(kStaleBufferText));
    }
    const char* debug =
        "saving latest available clip while capture source has not produced a fresh segment";
    EXPECT_EQ(logs.find(debug).size(), c.debug_record ? 1u : 0u);
    if (c.debug_record) {
      EXPECT_EQ(logs.field(debug, "stale_for_ms"), "10000");
      EXPECT_EQ(logs.field(debug, "buffered_seconds"), "1");
    }
  }
}

// Each case arranges a ring that cannot give a clip and checks the error text, the time waited and
// that no file is left. On an empty but running ring the waits add up: 500 ms for the rotation,
// then 1 s of segment length plus 3 s, 4.5 s in all. The poisoned case throws inside the lock,
// which makes later use of the fields fail.
TEST_F(ClipSaveTest, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::int64_t> end_at;
    std::string text;
    std::chrono::milliseconds waited;
    const char* warning;
  };
  const Case cases[] = {
      {"empty ring, never pushed, stopped",
       [&] { with_fields([](SegmentRingFields& f) { f.running = false; }); }, std::nullopt,
       std::string(kFirstSegmentText), 0ms, nullptr},
      {"empty ring while running waits the rotation and L + 3 s", [] {}, std::nullopt,
       std::string(kFirstSegmentText), 500ms + 4s, nullptr},
      {"press older than every segment",
       [&] {
         // These segments cover 5 s to 7 s, so a press at 4 s lies before the oldest one.
         push(5);
         push(6);
       },
       4 * kSecond, std::string(kPressEvictedText), 0ms,
       "queued clip window was evicted from the replay buffer before it could be saved"},
      {"recorded failure",
       [&] {
         push(0);
         with_fields([](SegmentRingFields& f) { f.failure = "encoder lost its device"; });
       },
       std::nullopt, "encoder lost its device", 0ms, nullptr},
      {"poisoned ring lock",
       [&] { (void)ring_->fields.with([](SegmentRingFields&) -> int { throw 1; }); }, std::nullopt,
       "ring buffer state lock poisoned", 0ms, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure texts and a poisoned lock stay with their ring, so each case needs a new one. It
    // must be in place before arrange runs, because those lambdas act on whatever ring_ points to.
    ring_ = std::make_shared<SegmentRingState>();
    parts_.ring = ring_;
    c.arrange();
    log::Capture logs;
    auto run = run_save(request(2, c.end_at));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().display(), "adapter failure: " + c.text);
    EXPECT_GE(run.waited, c.waited);
    EXPECT_LE(run.waited, c.waited + 3 * kStep);
    // A null warning means the log is not checked, not that it must be empty.
    if (c.warning) {
      EXPECT_EQ(logs.find(c.warning).size(), 1u);
    }
    // The folder may be missing or empty; either way the refused save left nothing in it.
    EXPECT_FALSE(fs::exists(clips_) && !fs::is_empty(clips_));
  }
}

// The failure is recorded in the middle of a wait and must end it within 100 ms. With a segment
// buffered, the first wait is the one for the rotation. With none, the 500 ms rotation wait has to
// run out before the first-segment wait is reached, hence the later callback.
TEST_F(ClipSaveTest, AFailureRecordedDuringAWaitEndsItWithThatText) {
  for (bool with_segment : {true, false}) {
    SCOPED_TRACE(with_segment ? "rotation wait" : "first-segment wait");
    ring_ = std::make_shared<SegmentRingState>();
    parts_.ring = ring_;
    if (with_segment) push(0);
    // Without a segment the rotation wait passes first.
    const auto after = with_segment ? 0ms : 500ms;
    auto run = run_save(
        request(1),
        [&] { with_fields([](SegmentRingFields& f) { f.failure = "capture device removed"; }); },
        after);
    ASSERT_FALSE(run.result);
    // The text is the bare message; display() puts "adapter failure: " in front of it.
    EXPECT_EQ(run.result.error().text, "capture device removed");
    EXPECT_LT(run.waited, after + 100ms);
  }
}

// A request of 0 counts as 1, and 30 is cut to the 3 seconds buffered. One second ending a tick
// before 3 s begins a tick before 2 s, inside the second segment, so two segments are used. The
// log keeps the request before the cap, 30 rather than 3.
TEST_F(ClipSaveTest, ClipLengthIsTheRequestCappedByTheRing) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t saved;
    std::size_t segments;  // the window starts one tick into the previous segment
  };
  for (int s = 0; s < 3; ++s) push(s);
  for (const Case& c : {Case{0, 1, 2}, Case{1, 1, 2}, Case{30, 3, 3}}) {
    SCOPED_TRACE(c.requested);
    log::Capture logs;
    auto run = run_save(request(c.requested, 3 * kSecond - 1));
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(run.result->duration_seconds, c.saved);
    EXPECT_EQ(logs.field("clip save timing breakdown", "requested_seconds"),
              std::to_string(std::max(c.requested, 1u)));
    EXPECT_EQ(logs.field("clip save timing breakdown", "segments"), std::to_string(c.segments));
  }
}

TEST_F(ClipSaveTest, SavedClipDescribesTheWrittenFileAndThePress) {
  // These two segments cover 44 s to 46 s. The press below lies 45,000,000 ticks, or 4.5 s, before
  // the recorder's 50 s, so at 45.5 s it is covered.
  push(44);
  push(45);
  recorder_now_ = 50 * kSecond;
  // Read before the save, which is sound because a covered press causes no rotation wait that
  // would move the clock.
  const auto wall = clock_->now_system();
  log::Capture logs;
  auto req = request(2, recorder_now_ ? *recorder_now_ - 45'000'000 : 0);
  req.source_label = "Desktop";
  auto run = run_save(req);
  ASSERT_TRUE(run.result) << run.result.error().display();
  const records::SavedClip& clip = *run.result;
  // Without recorder times the function only converts the wall time, so the 4.5 s are subtracted
  // by hand here.
  EXPECT_EQ(clip.captured_at, clip_captured_at(wall - 4500ms, std::nullopt, std::nullopt));
  EXPECT_EQ(clip.local_path, clips_ / (clip.id + ".mp4"));
  EXPECT_EQ(clip.segment_paths, std::vector<fs::path>{clip.local_path});
  EXPECT_EQ(clip.size_bytes, fs::file_size(clip.local_path));
  EXPECT_EQ(clip.title, "road check");
  EXPECT_EQ(clip.source_id, "wgc://monitor/1");
  EXPECT_EQ(clip.source_name, "Desktop");
  EXPECT_EQ(clip.resolution, (records::VideoSize{320, 240}));
  EXPECT_EQ(clip.fps, 30u);
  EXPECT_EQ(clip.codec, "libx264 test encoder");
  EXPECT_EQ(clip.artifact_kind, records::ClipArtifactKind::SingleFile);
  EXPECT_TRUE(clip.audio_track_labels.empty());
  // The id has the 36-character UUID form; the digit at index 14 is its version.
  ASSERT_EQ(clip.id.size(), 36u);
  EXPECT_EQ(clip.id[14], '7');

  EXPECT_TRUE(logs.field("clip save timing breakdown", "total_ms").has_value());
  EXPECT_EQ(logs.field("clip save memory", "private_before_mib"), "300");
  EXPECT_EQ(logs.field("clip save memory", "working_set_after_mib"), "400");
  EXPECT_EQ(logs.field("clip save memory", "peak_private_mib"), "500");
  EXPECT_EQ(logs.field("clip save memory", "audio_pcm_mib"), "0");
}

// The press's age in 100 ns ticks is taken off the wall clock in nanoseconds: 45,000,000 ticks
// become 4,500,000,000 ns. A press later than the recorder's clock, or either time missing, leaves
// the wall time as it is. In the last case 864,000,000,000 ticks are exactly one day.
TEST(ClipCapturedAt, PressTimeMovesTheWallClockBack) {
  const platform::clock::SystemTime wall{std::chrono::seconds(1'700'000'000)};
  const auto at = [](std::int64_t ns) { return json::TimeTuple::from_unix_nanos(ns); };
  constexpr std::int64_t kWallNs = 1'700'000'000'000'000'000;
  struct Case {
    std::optional<std::int64_t> now;
    std::optional<std::int64_t> end_at;
    std::int64_t expected_ns;
  };
  const Case cases[] = {
      {1'000'000'000, 1'000'000'000 - 45'000'000, kWallNs - 4'500'000'000},
      {1'000'000'000, 1'000'000'001, kWallNs},  // a press after the clock is now
      {std::nullopt, 5, kWallNs},
      {1'000'000'000, std::nullopt, kWallNs},
      // A press across midnight borrows through the date.
      {864'000'000'000, 0, kWallNs - 86'400'000'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_captured_at(wall, c.now, c.end_at), at(c.expected_ns));
  }
}

// A location that cannot take the clip (a file where its folder should be)
// must not lose it: the default folder keeps it, and the record says so.
TEST_F(ClipSaveTest, AClipTheLocationCannotTakeIsKeptInTheDefaultFolder) {
  for (int s = 0; s < 2; ++s) push(s);
  // A plain file as the parent makes creating the folder fail for any user, which a permission
  // change would not do for root.
  std::ofstream(home_.path("not-a-folder")) << "x";
  clips_ = home_.path("not-a-folder") / "clips";
  const fs::path fallback = home_.path("default-clips");
  parts_.fallback_clips_dir = [fallback] { return fallback; };
  log::Capture logs;
  auto kept = run_save(request(2, 2 * kSecond - 1));
  ASSERT_TRUE(kept.result) << kept.result.error().display();
  EXPECT_TRUE(kept.result->in_fallback_folder);
  EXPECT_EQ(kept.result->local_path.parent_path(), fallback);
  EXPECT_TRUE(fs::exists(kept.result->local_path));
  EXPECT_EQ(logs.field("clip save destination failed; saving into the default folder", "path"),
            clips_.string());

  // The default folder itself failing is the save's failure, with its text.
  clips_ = fallback;
  parts_.fallback_clips_dir = [this] { return clips_; };
  // The folder with the kept clip has to go before a plain file can take its name. Both the chosen
  // and the default location then point at that file, so neither can hold the clip.
  fs::remove_all(fallback);
  std::ofstream(fallback) << "x";
  auto lost = run_save(request(2, 2 * kSecond - 1));
  ASSERT_FALSE(lost.result);
  EXPECT_EQ(lost.result.error().display(), "adapter failure: Not a directory (os error 20)");
}

// Without frame times the press at 7 s cannot be placed in the ring, so the save takes the newest
// segment and logs a warning. Its length comes from the 2 passed to push_segment.
TEST_F(ClipSaveTest, UntimedRingSavesTheNewestAndWarns) {
  auto s = segment_of(elementary_stream(false, 0), kH264ElementaryStream, 0);
  auto untimed = s;
  untimed.frame_timestamps.clear();
  // The elementary writer needs frame times, so the untimed one is a copy
  // saved as a single segment.
  untimed.codec.container_label = std::string(kAv1ElementaryStream);
  ASSERT_TRUE(push_segment(*ring_, std::move(untimed), 2, limits_, clock_->now_steady()));
  log::Capture logs;
  auto run = run_save(request(2, 7 * kSecond));
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(logs.find("this capture path has no frame timestamps; queued clip ends at save time, "
                      "not at the hotkey press")
                .size(),
            1u);
  EXPECT_EQ(run.result->local_path.extension(), ".av1");
  EXPECT_EQ(run.result->duration_seconds, 2u);
}

// The layout decides whether the save calls the mixer at all: Separate must not, and its clip has
// no audio. The stub returns one mix and two tracks whatever the layout, so both mixed layouts
// give three streams. A mixer that returns nothing still leaves a saved clip, without audio or
// labels.
TEST_F(ClipSaveTest, SaveTimeAudioFollowsTheTrackLayout) {
  parts_.audio = std::make_shared<audio::AudioChunkStore>(30, 2);
  SavedClipAudio audio;
  // 60 packets last 60 * 1024 / 48000 = 1.28 s, shorter than the two-second clip.
  audio.mixed = testing::aac_packets(60);
  audio.tracks = {{"mic", "Microphone", testing::aac_packets(60)},
                  {"sys", "System audio", testing::aac_packets(60)}};
  audio.labels = {"Microphone", "System audio"};
  struct Case {
    records::AudioTrackLayout layout;
    bool mixer_gives;
    int mixes;
    std::vector<std::string> labels;
    std::size_t audio_streams;
  };
  const Case cases[] = {
      {records::AudioTrackLayout::Mixed, true, 1, {"Microphone", "System audio"}, 3},
      {records::AudioTrackLayout::MixedAndSeparate, true, 1, {"Microphone", "System audio"}, 3},
      {records::AudioTrackLayout::Separate, true, 0, {}, 0},
      {records::AudioTrackLayout::Mixed, false, 1, {}, 0},
  };
  for (int s = 0; s < 2; ++s) push(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    parts_.track_layout = c.layout;
    mixed_ = c.mixer_gives ? std::optional<SavedClipAudio>(audio) : std::nullopt;
    mixes_ = 0;
    auto run = run_save(request(2, 2 * kSecond - 1));
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(mixes_, c.mixes);
    EXPECT_EQ(run.result->audio_track_labels, c.labels);
    const auto streams = testing::run_command(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " +
        testing::shell_quote(run.result->local_path.string()));
    // ffprobe prints one line per audio stream, so the newlines count the streams.
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(streams.output.begin(), streams.output.end(), '\n')),
        c.audio_streams)
        << streams.output;
  }
}

// With a target of 3 seconds the ring keeps three one-second files. The hook pushes two more after
// the save has chosen its segments, which drops files 0 and 1 from the ring while the clip still
// needs them.
TEST_F(ClipSaveTest, DiskSegmentsEvictedDuringTheSaveStillReachTheClip) {
  const fs::path session = home_.path("segments/session_1");
  fs::create_directories(session);
  limits_.target_seconds = 3;
  std::int64_t next = 0;
  // `next` is both the file's number and its start second, so names and times advance together.
  auto push_file = [&] {
    const fs::path file = session / fmt::format("segment_{:08}.h264", next);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is pushed.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(elementary_stream(false, next % 3).data()),
               static_cast<std::streamsize>(elementary_stream(false, next % 3).size()));
    ASSERT_TRUE(push_segment(*ring_,
                             testing::file_segment(file, kH264ElementaryStream, next * kSecond), 1,
                             limits_, clock_->now_steady()));
    ++next;
  };
  for (int s = 0; s < 3; ++s) push_file();
  bool held = false;
  parts_.after_selection = [&] {
    // Two pushes while the clip is being written evict the two oldest files.
    push_file();
    push_file();
    // Proves the ring really deleted the oldest file; without that, the test would pass without an
    // eviction.
    held = fs::exists(session / "segment_00000000.h264");
  };
  auto run = run_save(request(3, 3 * kSecond - 1));
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_FALSE(held);
  EXPECT_EQ(run.result->duration_seconds, 3u);
  const auto frames = testing::run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 " +
      testing::shell_quote(run.result->local_path.string()));
  // Three segments of 30 frames; losing one of them would give 60.
  EXPECT_EQ(frames.output, "90\n");
  // The links are gone with the save; the ring's own files are untouched.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(session)) left.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"segment_00000002.h264", "segment_00000003.h264",
                                            "segment_00000004.h264"}));
}

// No fallback folder is set here, so the system error from creating the folder is the save's own
// result.
TEST_F(ClipSaveTest, AnUncreatableClipsFolderFailsWithTheIoText) {
  push(0);
  std::ofstream(home_.path("plain-file")) << "x";
  clips_ = home_.path("plain-file") / "clips";
  auto run = run_save(request(1, kSecond / 2));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
