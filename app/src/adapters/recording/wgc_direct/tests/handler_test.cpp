/*
 * Feeds single frames to the handler and checks which it accepts, where they are written and how a
 * session ends. Two sources of time decide the outcome: the frames' own time stamps drive the
 * pacing, while the manual segment clock or a rotation request ends a segment. The segment double
 * records finished segments and the order of discard and clear calls. Failures are read back from
 * the returned error, the ring's error slot and the stop and halt flags.
 */
#include <thread>

#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "app/src/adapters/recording/wgc_direct/tests/handler_fixture.h"
#include "platform/media_foundation/sim.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using testing::HandlerMachine;
using testing::HandlerSetup;
namespace simrt = platform::sim::runtimes;

// Must equal the label the fixture puts into the context for NVENC, since the recorded error texts
// begin with it.
const std::string kNvencLabel = "NVIDIA NVENC H.264 native D3D11";

// The interval is 10,000,000 ticks divided by the rate and rounded: 60 fps gives 166,666.67, so
// 166,667. Rate 0 is treated as 1. The slack is 10,000 ticks (1 ms) until a quarter of the
// interval is smaller: at 360 fps, 27,778 / 4 gives 6,944.
TEST(FramePacingTest, IntervalAndSlackPerRate) {
  struct Case {
    std::uint32_t fps;
    std::int64_t interval;
    std::int64_t slack;
  };
  for (const Case& c :
       {Case{0, 10'000'000, 10'000}, Case{1, 10'000'000, 10'000}, Case{30, 333'333, 10'000},
        Case{60, 166'667, 10'000}, Case{144, 69'444, 10'000}, Case{360, 27'778, 6'944}}) {
    SCOPED_TRACE(c.fps);
    auto pacing = FramePacing::for_fps(c.fps);
    EXPECT_EQ(pacing.interval, c.interval);
    EXPECT_EQ(pacing.slack, c.slack);
  }
}

class HandlerTest : public HandlerMachine {};

// A dropped frame is not an error: each delivery succeeds, and only the frame count and the next
// due time show what was accepted.
TEST_F(HandlerTest, PacingAndTheMonotonicTestDropFramesSilently) {
  struct Case {
    std::string what;
    std::uint32_t fps;
    std::vector<std::optional<std::int64_t>> times;
    std::uint64_t accepted;
    std::int64_t due;
  };
  // In the first case the frame at 0 makes 166,667 due. 100,000 is earlier than that less the
  // slack of 10,000 and is dropped; 170,000 is accepted, and the next due time stays on the grid
  // at 333,334 instead of 336,667. A frame several slots late starts a new grid from its own time.
  // In the last case 9,990,000 lies exactly one slack before 10,000,000 and is still accepted.
  const std::vector<Case> cases = {
      {"early frame dropped", 60, {0, 100'000, 170'000}, 2, 333'334},
      {"late frame paces from itself", 60, {0, 666'667}, 2, 666'667 + 166'667},
      {"repeated and older times", 60, {1'000'000, 1'000'000, 900'000}, 1, 1'166'667},
      {"no time counts as 0", 60, {std::nullopt, std::nullopt, std::nullopt}, 1, 166'667},
      {"fps 0 is one a second", 0, {0, 5'000'000, 9'990'000}, 2, 20'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerSetup setup;
    setup.fps = c.fps;
    start(setup);
    std::uint64_t index = 0;
    for (auto time : c.times) {
      ASSERT_TRUE(deliver(time, index++));
    }
    // The segment clock stands still, so nothing rotates and the open segment holds the whole
    // count.
    EXPECT_EQ(handler_->segment().frames_in_segment, c.accepted);
    EXPECT_EQ(handler_->due_time(), c.due);
    handler_.reset();
  }
}

// 100,000 is early and the second 500,001 a repeat, which makes two skipped. After 166,667 the
// next slot is 333,334, but 500,001 arrives, so one slot was missed. The slot after that is
// 666,668; 740,000 is 73,332 late, under half an interval (83,333), and misses nothing. Dropped is
// the sum of skipped and missed.
TEST_F(HandlerTest, LiveFiguresCountSkippedFramesAndMissedSlots) {
  HandlerSetup setup;
  setup.native_nvenc_first = 1;
  start(setup);
  // 60 fps: an early frame, a slot nobody filled (333,334), a repeat, and
  // a late frame that is still within half a slot of its own.
  const std::vector<std::int64_t> times = {0, 100'000, 166'667, 500'001, 500'001, 740'000};
  std::uint64_t index = 0;
  for (std::int64_t time : times) {
    ASSERT_TRUE(deliver(time, index++));
  }
  const LiveFrameStats live = handler_->context().ring->live.snapshot();
  EXPECT_EQ(live.frames_encoded, 4u);
  EXPECT_EQ(live.frames_skipped, 2u);
  EXPECT_EQ(live.slots_missed, 1u);
  EXPECT_EQ(live.dropped(), 3u);
  EXPECT_LE(live.encoder_queue_depth_max, nvenc::kLivePicturesInFlight);
  // A capture switch starts the gaps again.
  handler_->reset_pacing();
  // Counted from the old grid, this jump would span about 25 slots; after the reset the count
  // stays at 1.
  ASSERT_TRUE(deliver(5'000'000, index++));
  EXPECT_EQ(handler_->context().ring->live.snapshot().slots_missed, 1u);
}

// The median is reported as the middle of a bucket, not as a measured time: 2,100 and 2,180 share
// a bucket and give 2,150. Times past the last bucket are counted in it, so 90,000 gives a median
// of 50,050, while the maximum stays exact.
TEST(LiveFrameCountersTest, HandlerTimeMedianAndWorst) {
  struct Case {
    std::string what;
    std::vector<std::chrono::microseconds> spent;
    std::chrono::microseconds median;
    std::chrono::microseconds max;
  };
  using std::chrono::microseconds;
  const std::vector<Case> cases = {
      {"none", {}, microseconds(0), microseconds(0)},
      {"one slow frame among quick ones",
       {microseconds(2'100), microseconds(2'180), microseconds(40'000)},
       microseconds(2'150),
       microseconds(40'000)},
      {"beyond the last bucket",
       {microseconds(90'000)},
       microseconds(50'050),
       microseconds(90'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveFrameCounters counters;
    for (auto spent : c.spent) counters.handled(spent);
    const LiveFrameStats stats = counters.snapshot();
    EXPECT_EQ(stats.handler_median, c.median);
    EXPECT_EQ(stats.handler_max, c.max);
  }
}

TEST_F(HandlerTest, FailedNvencStartFallsBackOnceAndLeavesOneDecodableSegment) {
  simrt::NvencScript failing;
  failing.open_session = kNvencErrNoDevice;
  script(failing);
  HandlerSetup setup;
  setup.native_nvenc_first = 1;
  setup.storage_kind = 1;
  start(setup);
  // Capturing starts after the handler exists and still sees the warning, because NVENC is opened
  // at the first frame and not when the handler is created.
  log::Capture logs;
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(deliver(static_cast<std::int64_t>(i) * 166'667, i)) << i;
  }
  auto warned = logs.find(
      "native NVENC failed to start; falling back to Media Foundation for this recording session");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(logs.field(
                "native NVENC failed to start; falling back to Media Foundation for this recording "
                "session",
                "source_id"),
            "wgc://monitor/1");
  EXPECT_EQ(logs.field("native NVENC failed to start; falling back to Media Foundation for this "
                       "recording session",
                       "error"),
            "NVENC API error: NoDevice");
  // The choice is changed in the handler itself, so later frames go straight to Media Foundation
  // and the warning appears once for five frames.
  EXPECT_FALSE(handler_->native_nvenc_first());
  EXPECT_TRUE(std::holds_alternative<MfSegmentWriter>(handler_->segment().writer));
  EXPECT_EQ(handler_->segment().frames_in_segment, 5u)
      << "the failed frame went to Media Foundation";
  // False means that the session has not been locked to NVENC; a first frame encoded by NVENC sets
  // it to true.
  EXPECT_FALSE(**handler_->context().native_encoder_decision->lock());
  EXPECT_FALSE(control_.halt.load());

  // Finishing closes the open segment, so the file can be compared and decoded below.
  ASSERT_TRUE(segments_->finish_session_encoder(*handler_));
  ASSERT_EQ(segments_->finished.size(), 1u);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(path("segments"))) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u) << "the failed open's empty file is gone";
  EXPECT_EQ(files[0], segments_->finished[0].path);
  EXPECT_EQ(decoded_frames(files[0]), 5);
}

TEST_F(HandlerTest, FailedFallbackCombinesBothErrors) {
  simrt::NvencScript failing;
  failing.open_session = kNvencErrNoDevice;
  script(failing);
  // With no encoders registered the Media Foundation fallback fails as well.
  platform::sim::media_foundation::set_encoders({});
  HandlerSetup setup;
  setup.native_nvenc_first = 1;
  start(setup);
  auto result = deliver(0);
  ASSERT_FALSE(result);
  auto slot = error_slot();
  ASSERT_TRUE(slot);
  // Searching at position 0 only makes this a prefix test. The text of the Media Foundation error
  // that follows is left open.
  EXPECT_EQ(slot->rfind(kNvencLabel +
                            " failed to accept a captured frame: Native NVENC initialization "
                            "failed: NVENC API error: NoDevice; Media Foundation fallback failed: ",
                        0),
            0u)
      << *slot;
  EXPECT_TRUE(control_.halt.load());
  EXPECT_TRUE(handler_->context().stop->load());
}

TEST_F(HandlerTest, LockedSessionStopsWhenTheNextSegmentsNvencFails) {
  HandlerSetup setup;
  setup.native_nvenc_first = 1;
  // Disk segments each open an encoder session of their own. That gives the second segment a start
  // that can fail.
  setup.storage_kind = 1;
  start(setup);
  ASSERT_TRUE(deliver(0, 0));
  // The first encoded frame locks the session to NVENC. From here on a failure ends the recording,
  // since a fallback would mix two encoders' segments in one ring.
  ASSERT_TRUE(**handler_->context().native_encoder_decision->lock());
  ASSERT_TRUE(deliver(166'667, 1));
  clock_->advance(std::chrono::seconds(2));
  simrt::NvencScript failing;
  failing.open_session = kNvencErrOutOfMemory;
  // Set while the first segment's session is already open, so only the next open meets the
  // failure.
  script(failing);
  ASSERT_TRUE(deliver(333'334, 2)) << "the boundary frame goes into the old segment, then rotates";
  ASSERT_EQ(segments_->finished.size(), 1u);
  EXPECT_EQ(decoded_frames(segments_->finished[0].path), 3);

  log::Capture logs;
  segments_->calls.clear();
  auto result = deliver(500'001, 3);
  ASSERT_FALSE(result);
  EXPECT_EQ(logs.find("native NVENC encoder failed after session was locked; stopping recording "
                      "to keep ring homogeneous")
                .size(),
            1u);
  const std::string text =
      kNvencLabel + " failed to accept a captured frame: NVENC API error: OutOfMemory";
  EXPECT_EQ(error_slot(), text);
  EXPECT_EQ(segments_->calls,
            (std::vector<std::string>{"discard_open_segment", "clear_replay_ring"}));
  // The double notes the error slot at each discard. The text is already there, so the failure is
  // recorded before the cleanup begins.
  ASSERT_FALSE(segments_->error_at_discard.empty());
  EXPECT_EQ(segments_->error_at_discard.back(), text);
  EXPECT_TRUE(control_.halt.load());
  EXPECT_EQ(segments_->finished.size(), 1u) << "an error keeps the ring";
}

TEST_F(HandlerTest, StopFlagBetweenFramesDiscardsAndHalts) {
  start(HandlerSetup{});
  ASSERT_TRUE(deliver(0));
  handler_->context().stop->store(true);
  segments_->calls.clear();
  // The delivery still succeeds: a requested stop is no error. The handler discards the open
  // segment, then clears the ring, and asks the capture to halt.
  ASSERT_TRUE(deliver(166'667, 1));
  EXPECT_EQ(segments_->calls,
            (std::vector<std::string>{"discard_open_segment", "clear_replay_ring"}));
  EXPECT_TRUE(control_.halt.load());
  EXPECT_EQ(handler_->segment().frames_in_segment, 0u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(handler_->segment().writer));
}

TEST_F(HandlerTest, FirstOutputWakesAWaiter) {
  HandlerSetup setup;
  setup.native_nvenc_first = 1;
  start(setup);
  auto ring = handler_->context().ring;
  std::atomic<bool> woke{false};
  // The predicate is checked under the ring's lock, so the test works whether the output comes
  // before or after the thread begins to wait.
  std::thread waiter([&] {
    auto fields = ring->fields.lock();
    ring->changed.wait(fields->unique_lock(), [&] { return (*fields)->output_ready; });
    woke = true;
  });
  ASSERT_TRUE(deliver(0));
  waiter.join();
  EXPECT_TRUE(woke.load());
  ASSERT_TRUE(deliver(166'667, 1));
  EXPECT_TRUE((*ring->fields.lock())->output_ready);
}

// A function that throws inside with() leaves its lock poisoned. The second block needs a new
// start, because the first handler's ring can no longer be locked.
TEST_F(HandlerTest, PoisonedLocksGiveTheirTexts) {
  {
    start(HandlerSetup{.native_nvenc_first = 1});
    (void)handler_->context().ring->fields.with([](SegmentRingFields&) { throw 1; });
    auto result = deliver(0);
    ASSERT_FALSE(result);
    // Only the returned error is checked, as the error slot lies behind the poisoned lock itself.
    EXPECT_EQ(result.error().text, "ring buffer state lock poisoned");
  }
  {
    start(HandlerSetup{.native_nvenc_first = 1});
    (void)handler_->context().native_encoder_decision->with([](bool&) { throw 1; });
    auto result = deliver(0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "native encoder session decision lock poisoned");
    // The slot has the encoder label in front, while the returned error carries the bare text.
    EXPECT_EQ(error_slot(), kNvencLabel +
                                " failed to accept a captured frame: native encoder session "
                                "decision lock poisoned");
    EXPECT_TRUE(handler_->context().stop->load());
  }
}

TEST_F(HandlerTest, TickRequestRotatesMemorySegmentsOutOfTheRunningEncoder) {
  // Storage stays at its default, memory, for both encoders.
  for (std::uint8_t nvenc : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(nvenc);
    start(HandlerSetup{.native_nvenc_first = nvenc});
    std::int64_t t = 0;
    for (int segment = 0; segment < 3; ++segment) {
      for (int i = 0; i < 4; ++i, t += 166'667) ASSERT_TRUE(deliver(t, t / 166'667));
      handler_->context().rotate_requested->store(true);
      // t is already one slot ahead, so this repeats the time of the last frame. The frame is
      // dropped before the request is looked at, and the request has to survive it.
      ASSERT_TRUE(deliver(t - 166'667, 99)) << "a repeated time runs no tick";
      EXPECT_TRUE(handler_->context().rotate_requested->load());
      t += 166'667;
      // This frame still goes into the old segment, and then the rotation runs. Four frames before
      // the request and this one make the five expected below.
      ASSERT_TRUE(deliver(t, t / 166'667));
      t += 166'667;
    }
    ASSERT_EQ(segments_->finished.size(), 3u);
    for (const auto& segment : segments_->finished) {
      ASSERT_TRUE(segment.memory);
      EXPECT_EQ(segment.frame_times.size(), 5u);
      // The encoder keeps running across the rotation, yet each segment has to begin with an IDR
      // picture to be decodable without the one before it.
      EXPECT_TRUE(native_encoder::check_segment_starts_with_idr(1, *segment.memory));
    }
    EXPECT_EQ(segments_->finished[1].path.filename(), "segment_00000001.h264");
  }
}

TEST_F(HandlerTest, CapturedCloseDiscardsTheOpenSegment) {
  // Disk storage, so the first frame creates a file whose removal can be checked.
  start(HandlerSetup{.storage_kind = 1});
  ASSERT_TRUE(deliver(0));
  segments_->calls.clear();
  ASSERT_TRUE(handler_->on_capture_closed());
  EXPECT_EQ(segments_->calls,
            (std::vector<std::string>{"discard_open_segment", "clear_replay_ring"}));
  EXPECT_FALSE(std::filesystem::exists(path("segments") / "segment_00000000.h264"));
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
