/*
 * Runs the recorder's housekeeping loop on the test's own thread, with a sleeper that advances the
 * clock the loop reads, so minutes of ticks take no real time. Each test passes in a tick that
 * counts its calls and raises the shared stop flag to end the loop; a failed COM start or a failed
 * tick ends it as well. Afterwards the tests read the shared ring fields, the COM balance and the
 * log. The last fixture checks with a real handler when a segment tick is due.
 */
#include "app/src/adapters/recording/wgc_direct/housekeeping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/src/adapters/recording/capture/session_handler.h"
#include "app/src/adapters/recording/wgc_direct/tests/handler_fixture.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/com/sim.h"
#include "platform/psapi/sim.h"
#include "platform/sim/sim.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using namespace std::chrono_literals;

/// A handler cell whose handler is never called: the tick under test gets
/// it only to prove the lock is held.
class IdleHandler final : public capture::FrameHandler {
 public:
  std::expected<void, capture::HandlerError> on_captured_frame(wgc_direct::CaptureFrame&,
                                                               capture::CaptureControl&) override {
    return {};
  }
  std::expected<void, capture::HandlerError> on_capture_closed() override { return {}; }
  const CaptureHandlerContext& context() const override { return context_; }
  std::uint64_t frames_in_open_segment() const override { return 0; }
  std::expected<void, capture::HandlerError> finish_session_encoder() override { return {}; }
  std::expected<void, capture::HandlerError> discard_open_segment() override { return {}; }
  std::expected<void, capture::HandlerError> open_next_segment() override { return {}; }
  void clear_replay_ring() override {}
  void reset_software_pacing(std::int64_t, std::int64_t) override {}

 private:
  CaptureHandlerContext context_;
};

namespace comsim = platform::sim::com;

struct Housekeeping : ::testing::Test {
  // The first member, so it is destroyed last, after the input and the handler inside it.
  platform::sim::ScopedReset sims{comsim::reset, platform::sim::psapi::reset};
  std::shared_ptr<platform::clock::ManualClock> clock =
      std::make_shared<platform::clock::ManualClock>();
  // The sleeper advances this same clock, so the loop's pauses are what moves its time.
  HousekeepingTiming timing{clock, std::make_shared<platform::clock::AdvancingSleeper>(clock)};
  // The null member is the audio store; the memory log test fills it in.
  HousekeepingInput input{std::make_shared<SegmentRingState>(),
                          std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<capture::HandlerCell>(), nullptr};

  Housekeeping() { input.handler->handler = std::make_unique<IdleHandler>(); }

  /// A tick that counts, proves the handler lock is held, raises the stop
  /// after `stop_after` calls and fails at call `fail_at`.
  HousekeepingTick counting_tick(int& calls, int stop_after, int fail_at = 0) {
    // The count is held by reference, so the caller's variable has to outlive the loop. A fail_at
    // of 0 never matches, because calls is at least 1 when it is compared.
    return [&calls, stop_after, fail_at, this](capture::FrameHandler&) {
      EXPECT_FALSE(input.handler->mutex.try_lock());
      ++calls;
      // Returns before the stop flag is touched, so a stop seen after a failure was raised by the
      // loop.
      if (calls == fail_at) return std::expected<void, std::string>(std::unexpected("disk full"));
      if (calls >= stop_after) input.stop->store(true);
      return std::expected<void, std::string>{};
    };
  }

  // Moves the fields out of the ring state, so a later call finds moved-from strings and
  // containers. Tests that check a failure text keep one result and read from that.
  SegmentRingFields fields() {
    auto guard = input.ring->fields.lock();
    return std::move(**guard);
  }
};

// COM is entered before the first tick, so a failure leaves the count at 0. An initialization that
// failed must not be paired with an uninitialization, which would show up as a stray one.
TEST_F(Housekeeping, ComFailureEndsTheSessionWithItsText) {
  comsim::fail_next(platform::win32::kEFail);
  int calls = 0;
  run_recorder_housekeeping(input, counting_tick(calls, 100), timing);

  auto f = fields();
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.failure, "Segment worker COM initialization failed: " +
                           platform::win32::Error{platform::win32::kEFail}.text());
  EXPECT_TRUE(input.stop->load());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(comsim::depth(), 0);
  EXPECT_EQ(comsim::stray_uninitializations(), 0u);
}

TEST_F(Housekeeping, TicksEveryQuarterSecondUntilTheStop) {
  int calls = 0;
  const auto start = clock->now_steady();
  run_recorder_housekeeping(input, counting_tick(calls, 4), timing);

  EXPECT_EQ(calls, 4);
  // The pause comes before the tick: four ticks take four pauses, 1 s in all, and the stop raised
  // in the fourth ends the loop without a fifth.
  EXPECT_EQ(clock->now_steady() - start, 4 * kHousekeepingTick);
  // An ordinary stop leaves running set and records no failure; only errors write to these fields.
  EXPECT_TRUE(fields().running);
  EXPECT_FALSE(fields().failure);
  EXPECT_EQ(comsim::depth(), 0) << "the apartment is left on the way out";
  EXPECT_EQ(comsim::stray_uninitializations(), 0u);
}

// The third call fails long before the tick's own limit of 100, so the loop itself has to record
// the text unchanged and raise the stop.
TEST_F(Housekeeping, AFailedTickIsTheSessionFailure) {
  int calls = 0;
  run_recorder_housekeeping(input, counting_tick(calls, 100, 3), timing);

  EXPECT_EQ(calls, 3);
  auto f = fields();
  EXPECT_FALSE(f.running);
  EXPECT_EQ(f.failure, "disk full");
  EXPECT_TRUE(input.stop->load());
  EXPECT_EQ(comsim::depth(), 0);
}

TEST_F(Housekeeping, StopRaisedDuringThePauseSkipsTheTick) {
  // Raises the stop inside the pause and leaves the clock alone. The loop has to look at the flag
  // again after sleeping, or one more tick would run on a stopped session.
  struct StoppingSleeper final : platform::clock::Sleeper {
    std::shared_ptr<std::atomic<bool>> stop;
    void sleep_for(std::chrono::nanoseconds) override { stop->store(true); }
  };
  auto sleeper = std::make_shared<StoppingSleeper>();
  sleeper->stop = input.stop;
  int calls = 0;
  run_recorder_housekeeping(input, counting_tick(calls, 100), {clock, sleeper});
  EXPECT_EQ(calls, 0);
}

TEST_F(Housekeeping, MemoryLogOncePerMinuteWithItsFieldsInOrder) {
  platform::psapi::ProcessMemoryCountersEx counters;
  // The odd sizes show that values are cut down to whole MiB: 5 MiB and 123 bytes log as 5, 7.5
  // MiB as 7, and the two audio chunks of 3 and 0.5 MiB together as 3.
  counters.private_usage = (5u << 20) + 123;
  counters.working_set_size = (7u << 20) + (1u << 19);
  counters.peak_pagefile_usage = 9u << 20;
  platform::sim::psapi::set_counters(counters);
  input.audio = std::make_shared<audio::AudioChunkStore>(30, 1);
  input.audio->push(std::vector<std::uint8_t>(3u << 20), 0, 0, "system", "system");
  input.audio->push(std::vector<std::uint8_t>(1u << 19), 1, 0, "system", "system");

  log::Capture logs;
  int calls = 0;
  // 59.75 s of ticks log nothing; the tick at 60 s logs; 119.75 s is still
  // inside the second minute.
  run_recorder_housekeeping(input, counting_tick(calls, 479), timing);

  const auto events = logs.find("recorder memory");
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::pair<std::string, std::string>> got;
  // Kept as a list of pairs and not as a map, so the comparison covers the order of the fields
  // too.
  for (const auto& field : events[0].fields) got.emplace_back(field.name, field.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"private_mib", "5"},    {"working_set_mib", "7"}, {"peak_private_mib", "9"},
      {"video_ring_mib", "0"}, {"audio_pcm_mib", "3"},   {"audio_chunks", "2"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(events[0].level, log::Level::Info);
}

TEST_F(Housekeeping, UnreadableCountersLogZeros) {
  platform::sim::psapi::fail(platform::win32::kEAccessDenied);
  log::Capture logs;
  int calls = 0;
  // 240 ticks of a quarter second reach exactly 60 s, the first time the memory event is due.
  // Counters that cannot be read do not suppress the event or end the loop.
  run_recorder_housekeeping(input, counting_tick(calls, 240), timing);
  EXPECT_EQ(logs.field("recorder memory", "private_mib"), "0");
  EXPECT_EQ(logs.field("recorder memory", "working_set_mib"), "0");
  EXPECT_EQ(logs.field("recorder memory", "peak_private_mib"), "0");
}

class SegmentTickRule : public testing::HandlerMachine {};

TEST_F(SegmentTickRule, DueBySegmentClockOrByAConsumedRequest) {
  start({.segment_seconds = 2});
  auto segments = segments_;
  // Takes the handler out of the fixture, so handler_ is null from here on and the test reaches
  // the handler through frames. clock_ still drives its segment time.
  capture::SessionFrameHandler frames(std::move(handler_), segments);
  auto tick = segment_housekeeping_tick(segments);
  auto ticks = [&] { return std::ranges::count(segments->calls, "capture_tick"); };
  // Refers into the context owned by frames and is valid as long as frames is.
  const auto& requested = frames.handler().context().rotate_requested;

  ASSERT_TRUE(tick(frames));
  EXPECT_EQ(ticks(), 0) << "nothing due";
  requested->store(true);
  ASSERT_TRUE(tick(frames));
  EXPECT_EQ(ticks(), 1);
  EXPECT_FALSE(requested->load()) << "the request is consumed";
  // The request has been used up, so the clock alone makes this tick due: 2 s is exactly the
  // segment length, and reaching it is enough.
  clock_->advance(2s);
  ASSERT_TRUE(tick(frames));
  EXPECT_EQ(ticks(), 2) << "the segment clock reached the segment length";
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
