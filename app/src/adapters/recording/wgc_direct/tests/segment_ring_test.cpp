/*
 * Pins down the rules of the replay ring: when a push evicts, which segments a clip selection
 * takes, and what happens to the files. The SegmentRing tests use made-up segments whose paths
 * name no real file, and look at the paths that push and drain_all hand back. The SegmentRingState
 * tests add the lock, real files and their deletion. Spans are half-open, so a segment that ends
 * exactly where a window or a pin begins is not touched by it.
 */
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"
#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using testing::kSecond;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// 2^40 bytes, far above what these segments hold, so cases that use it evict by age alone.
constexpr std::uint64_t kLargeBudget = 1ULL << 40;

std::shared_ptr<const std::vector<std::uint8_t>> bytes_of(std::size_t n) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t{0});
}

/// A segment covering [start, start + seconds) with two frames, or untimed.
RingSegment segment(std::string name, std::int64_t start, std::uint32_t seconds,
                    std::size_t bytes = 0, bool timed = true) {
  RingSegment s;
  s.path = name;
  s.fps = 30;
  s.finalized = true;
  if (timed) {
    // The span ends one frame step past the last frame, so two frames half the length apart cover
    // the whole of it: for 2 s from 0 the frames are at 0 s and 1 s, and the end is at 2 s.
    const std::int64_t half = seconds * kSecond / 2;
    s.frame_timestamps = {start, start + half};
  }
  // Zero bytes leaves memory null, as for a segment kept on disk.
  if (bytes > 0) {
    s.memory = bytes_of(bytes);
  }
  return s;
}

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    out.push_back(p.string());
  }
  return out;
}

std::vector<std::string> names(const ClipSelection& selection) {
  std::vector<std::string> out;
  for (const auto& s : selection.segments) {
    out.push_back(s.path.string());
  }
  return out;
}

TEST(SegmentTimeSpan, EndsOneFrameStepPastTheLastFrame) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> times;
    std::uint32_t fps;
    std::optional<SegmentTimeSpan> expected;
  };
  // With two frames the step is their distance: 334333 - 1000 = 333333, giving an end of 667666. A
  // lone frame uses its rate: 10,000,000 / 60 = 166,666 at 60 fps, while fps 0 is treated as 1 and
  // adds a full second. The step is at least 1, and the end stays after the first frame even when
  // a later stamp is smaller, so {900, 100} ends at 901.
  const Case cases[] = {
      {"no frames", {}, 30, std::nullopt},
      {"two frames", {1000, 334333}, 30, SegmentTimeSpan{1000, 667666}},
      {"one frame at 60 fps", {1000}, 60, SegmentTimeSpan{1000, 167666}},
      {"one frame at fps 0", {1000}, 0, SegmentTimeSpan{1000, 10'001'000}},
      {"identical times step 1", {500, 500}, 30, SegmentTimeSpan{500, 501}},
      {"reordered times still after first", {900, 100}, 30, SegmentTimeSpan{900, 901}},
      {"saturates at the limit",
       {kI64Max - 10, kI64Max - 5},
       30,
       SegmentTimeSpan{kI64Max - 10, kI64Max}},
  };
  for (const auto& c : cases) {
    RingSegment s;
    s.frame_timestamps = c.times;
    s.fps = c.fps;
    EXPECT_EQ(segment_time_span(s), c.expected) << c.what;
  }
}

TEST(SegmentBytes, CountsMemoryAndEveryAudioChunkButNotTheFile) {
  RingSegment disk = segment("disk", 0, 1);
  EXPECT_EQ(segment_bytes(disk), 0u);

  RingSegment ram = segment("ram", 0, 1, 100);
  ram.audio_chunks.push_back(audio::AacPacket{bytes_of(7)});
  ram.audio_chunks.push_back(audio::AacPacket{});  // no bytes at all
  ram.audio_groups.push_back(
      SegmentAudioGroup{"mic", "Microphone", {{bytes_of(5)}, {bytes_of(3)}}});
  // 100 bytes of video, 7 in the loose chunks and 5 + 3 in the group. The packet without bytes
  // adds nothing.
  EXPECT_EQ(segment_bytes(ram), 115u);
}

TEST(SegmentRing, PushEvictsByAgeBudgetAndPin) {
  struct Step {
    RingSegment segment;
    std::uint32_t duration;
    // Each push brings its own pin, so a case can set one and drop it again halfway.
    std::optional<std::int64_t> pin;
  };
  struct Case {
    const char* what;
    std::uint32_t target;
    std::uint64_t budget;
    std::vector<Step> steps;
    // Paths returned by the final push alone; what earlier pushes evicted shows up just as missing
    // from `held`.
    std::vector<std::string> evicted_by_last;
    std::vector<std::string> held;
    std::uint32_t total_seconds;
    std::uint64_t total_bytes;
  };
  // Segment i starts at i * 2 s, so with the default length neighbours meet without a gap.
  auto s = [](const char* n, int i, std::uint32_t d = 2, std::size_t b = 0, bool timed = true) {
    return segment(n, i * 2 * kSecond, d, b, timed);
  };
  const std::int64_t front_end = 2 * kSecond;  // end of s("a", 0)
  // Two of these add up to 8,000,000,000. Wrapped to 32 bits that would be 3,705,032,704, below
  // the target of 3,999,999,999, and nothing would be evicted. Held at the maximum, 4,294,967,295,
  // the sum exceeds the target and the front goes, leaving 294,967,295.
  const std::uint32_t big = 4'000'000'000U;
  // The front goes while the seconds exceed the target or the bytes exceed the budget, but the
  // newest segment always stays. A pin earlier than the front's end holds off eviction by age, not
  // by budget. An untimed front has no end to compare, so no pin protects it. With a budget of 150
  // and segments of 100, 100 and 40 bytes, the second push already drops "a", and the third fits
  // at 140 and drops nothing.
  const std::vector<Case> cases = {
      {"one segment is never evicted, whatever its size",
       1,
       0,
       {{s("a", 0, 50, 1000), 50, std::nullopt}},
       {},
       {"a"},
       50,
       1000},
      {"target 0 counts as 1",
       0,
       kLargeBudget,
       {{s("a", 0), 2, {}}, {s("b", 1), 2, {}}, {s("c", 2), 2, {}}},
       {"b"},
       {"c"},
       2,
       0},
      {"10 s of 2 s segments: the seventh push evicts exactly one",
       10,
       kLargeBudget,
       {{s("a", 0), 2, {}},
        {s("b", 1), 2, {}},
        {s("c", 2), 2, {}},
        {s("d", 3), 2, {}},
        {s("e", 4), 2, {}},
        {s("f", 5), 2, {}},
        {s("g", 6), 2, {}}},
       {"b"},
       {"c", "d", "e", "f", "g"},
       10,
       0},
      {"within seconds but over budget: evict until the bytes fit",
       100,
       150,
       {{s("a", 0, 2, 100), 2, {}}, {s("b", 1, 2, 100), 2, {}}, {s("c", 2, 2, 40), 2, {}}},
       {},
       {"b", "c"},
       4,
       140},
      {"over budget down to the newest",
       100,
       50,
       {{s("a", 0, 2, 100), 2, {}}, {s("b", 1, 2, 100), 2, {}}, {s("c", 2, 2, 100), 2, {}}},
       {"b"},
       {"c"},
       2,
       100},
      {"pin before the front's end keeps every segment",
       2,
       kLargeBudget,
       {{s("a", 0), 2, front_end - 1},
        {s("b", 1), 2, front_end - 1},
        {s("c", 2), 2, front_end - 1}},
       {},
       {"a", "b", "c"},
       6,
       0},
      {"cleared pin: the next push evicts down to the target",
       2,
       kLargeBudget,
       {{s("a", 0), 2, front_end - 1}, {s("b", 1), 2, front_end - 1}, {s("c", 2), 2, std::nullopt}},
       {"a", "b"},
       {"c"},
       2,
       0},
      {"pin equal to the front's end does not protect it",
       2,
       kLargeBudget,
       {{s("a", 0), 2, {}}, {s("b", 1), 2, front_end}},
       {"a"},
       {"b"},
       2,
       0},
      {"pin over budget: eviction goes on",
       2,
       150,
       {{s("a", 0, 2, 100), 2, 0}, {s("b", 1, 2, 100), 2, 0}},
       {"a"},
       {"b"},
       2,
       100},
      {"untimed front is evicted for age despite the pin",
       2,
       kLargeBudget,
       {{s("a", 0, 2, 0, false), 2, 0}, {s("b", 1), 2, 0}},
       {"a"},
       {"b"},
       2,
       0},
      {"saturated seconds do not wrap below the target",
       big - 1,
       kLargeBudget,
       {{s("a", 0), big, {}}, {s("b", 1), big, {}}},
       {"a"},
       {"b"},
       std::numeric_limits<std::uint32_t>::max() - big,
       0},
  };
  for (const auto& c : cases) {
    SegmentRing ring;
    std::vector<std::filesystem::path> evicted;
    for (const auto& step : c.steps) {
      // Overwritten by each step, which leaves the last push's result for the check.
      evicted = ring.push(step.segment, step.duration, RingLimits{c.target, c.budget, step.pin});
    }
    EXPECT_EQ(names(evicted), c.evicted_by_last) << c.what;
    EXPECT_EQ(names(ring.paths()), c.held) << c.what;
    EXPECT_EQ(ring.total_seconds(), c.total_seconds) << c.what;
    EXPECT_EQ(ring.total_bytes(), c.total_bytes) << c.what;
  }
}

TEST(SegmentRing, PinComesFromThePendingClipWindow) {
  // The value for no pending clip must become an empty pin; passed on as a number it would be
  // compared with segment ends like a real time.
  EXPECT_EQ(pin_from_pending(::torvex::recording::kNoPendingClipWindow), std::nullopt);
  EXPECT_EQ(pin_from_pending(42), 42);
}

/// Three timed 2 s segments: [100 s, 102 s), [102 s, 104 s), [104 s, 106 s).
SegmentRing three_segments() {
  SegmentRing ring;
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i));
    // 6 s in total against a target of 60, so all three remain. The 10 bytes each let the sharing
    // test below look at their memory.
    ring.push(segment(name, (100 + 2 * i) * kSecond, 2, 10), 2, RingLimits{60, kLargeBudget, {}});
  }
  return ring;
}

TEST(SegmentRing, SelectRangeCoversTheWindowFromAKeyframe) {
  struct Case {
    const char* what;
    std::uint32_t seconds;
    std::int64_t end_time;
    std::vector<std::string> segments;
    // The window as asked for, cut to what the ring holds. It may open in the middle of a segment.
    std::int64_t window_start;
    std::int64_t window_end;
    // Start of the first selected segment, where its keyframe is. It is at or before window_start:
    // 3 s back from 106 s opens the window at 103 s, inside "b", so the clip starts at 102 s.
    std::int64_t clip_start;
    // Length of the window after cutting, rounded up: 100 s to 105.5 s is 5.5 s and gives 6.
    std::uint32_t output_seconds;
  };
  // The newest 2 s open at 104 s, exactly where "b" ends, so "b" is left out. Likewise a window
  // from 102 s to 103 s takes neither "a", which ends at 102 s, nor "c", which starts later. A
  // request for 0 s is raised to 1 s.
  const Case cases[] = {
      {"newest 2 s", 2, 106 * kSecond, {"c"}, 104 * kSecond, 106 * kSecond, 104 * kSecond, 2},
      {"3 s reach into the middle segment",
       3,
       106 * kSecond,
       {"b", "c"},
       103 * kSecond,
       106 * kSecond,
       102 * kSecond,
       3},
      {"end inside the newest",
       2,
       105 * kSecond,
       {"b", "c"},
       103 * kSecond,
       105 * kSecond,
       102 * kSecond,
       2},
      {"end after the newest stops at its end",
       2,
       200 * kSecond,
       {"c"},
       104 * kSecond,
       106 * kSecond,
       104 * kSecond,
       2},
      {"window before the oldest shrinks to the ring",
       30,
       106 * kSecond,
       {"a", "b", "c"},
       100 * kSecond,
       106 * kSecond,
       100 * kSecond,
       6},
      {"shrunk window rounds up",
       30,
       105 * kSecond + kSecond / 2,
       {"a", "b", "c"},
       100 * kSecond,
       105 * kSecond + kSecond / 2,
       100 * kSecond,
       6},
      {"0 s selects a 1 s window",
       0,
       106 * kSecond,
       {"c"},
       105 * kSecond,
       106 * kSecond,
       104 * kSecond,
       1},
      {"end inside an older segment",
       1,
       103 * kSecond,
       {"b"},
       102 * kSecond,
       103 * kSecond,
       102 * kSecond,
       1},
  };
  const SegmentRing ring = three_segments();
  for (const auto& c : cases) {
    const auto selection = ring.select_range(c.seconds, c.end_time);
    ASSERT_TRUE(selection.has_value()) << c.what;
    EXPECT_EQ(names(*selection), c.segments) << c.what;
    EXPECT_EQ(selection->window_start, c.window_start) << c.what;
    EXPECT_EQ(selection->window_end, c.window_end) << c.what;
    EXPECT_EQ(selection->clip_start, c.clip_start) << c.what;
    EXPECT_EQ(selection->output_seconds, c.output_seconds) << c.what;
    // The ring fills in video only; both audio lists come back empty.
    EXPECT_TRUE(selection->mixed_audio.empty() && selection->audio_tracks.empty()) << c.what;
  }
  // 100 s is the very start of the oldest segment, and a window that ends there contains none of
  // it.
  EXPECT_FALSE(ring.select_range(10, 100 * kSecond).has_value()) << "end before every start";
  EXPECT_FALSE(SegmentRing{}.select_range(10, 100 * kSecond).has_value()) << "empty ring";
}

TEST(SegmentRing, WindowOpeningInAGapStartsAtTheNextSegment) {
  // A late first frame leaves a 1-tick hole after "a"; a window starting in
  // it must not begin before the first selected frame.
  SegmentRing ring;
  // Sixty seconds of room, so that eviction plays no part in the result.
  const RingLimits limits{60, kLargeBudget, {}};
  ring.push(segment("a", 100 * kSecond, 2), 2, limits);
  ring.push(segment("b", 102 * kSecond + 1, 2), 2, limits);
  // Two seconds back from 104 s is 102 s. "a" ends there and "b" starts one tick later, so the
  // window start moves up to "b".
  const auto selection = ring.select_range(2, 104 * kSecond);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(names(*selection), (std::vector<std::string>{"b"}));
  EXPECT_EQ(selection->clip_start, 102 * kSecond + 1);
  EXPECT_EQ(selection->window_start, selection->clip_start);
  EXPECT_EQ(selection->window_end, 104 * kSecond);
  // The window is now one tick short of 2 s and is rounded up again.
  EXPECT_EQ(selection->output_seconds, 2u);
}

TEST(SegmentRing, SelectNewestEndsAtTheNewestSegment) {
  const SegmentRing ring = three_segments();
  EXPECT_EQ(ring.newest_end_time(), 106 * kSecond);
  EXPECT_TRUE(ring.all_timed());
  // Gives the same result as select_range with the newest end, 106 s, as its end time.
  const auto selection = ring.select_newest(3);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(names(*selection), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(selection->window_end, 106 * kSecond);
  EXPECT_EQ(selection->output_seconds, 3u);
  EXPECT_EQ(last_segment(*selection).path, "c");
}

TEST(SegmentRing, UntimedSegmentFallsBackToWholeDurations) {
  SegmentRing ring;
  const RingLimits limits{60, kLargeBudget, {}};
  ring.push(segment("a", 0, 2), 2, limits);
  // The untimed segment sits in the middle on purpose: one segment without times is enough to rule
  // out selection by time, even though the newest has them.
  ring.push(segment("b", 2 * kSecond, 2, 0, false), 2, limits);
  ring.push(segment("c", 4 * kSecond, 2), 2, limits);

  EXPECT_FALSE(ring.all_timed());
  EXPECT_FALSE(ring.select_range(3, 6 * kSecond).has_value());
  // Counts whole durations back from the newest until the request is covered: "c" gives 2 s, "b"
  // makes it 4 s, and "a" is not needed. There is no window in this mode, so its three times are
  // zero.
  const auto selection = ring.select_newest(3);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(names(*selection), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(selection->output_seconds, 4u) << "the taken durations, more than asked";
  EXPECT_EQ(selection->window_start, 0);
  EXPECT_EQ(selection->window_end, 0);
  EXPECT_EQ(selection->clip_start, 0);

  SegmentRing untimed_newest;
  untimed_newest.push(segment("x", 0, 2, 0, false), 2, limits);
  EXPECT_EQ(untimed_newest.newest_end_time(), std::nullopt);
  // Asking for 0 s still takes the newest segment, whole.
  ASSERT_TRUE(untimed_newest.select_newest(0).has_value());
  EXPECT_EQ(untimed_newest.select_newest(0)->output_seconds, 2u);
}

TEST(SegmentRing, EmptyRingSelectsNothing) {
  const SegmentRing ring;
  EXPECT_FALSE(ring.select_newest(5).has_value());
  EXPECT_EQ(ring.newest_end_time(), std::nullopt);
  // An empty ring does not count as timed, so callers cannot take this as a promise that an end
  // time exists.
  EXPECT_FALSE(ring.all_timed());
}

TEST(SegmentRing, SelectionSharesBytesAndOutlivesEviction) {
  SegmentRing ring = three_segments();
  const auto selection = ring.select_newest(2);
  ASSERT_TRUE(selection.has_value());
  // The raw address is kept so that the check after the drain can tell shared bytes from a copy of
  // equal content.
  const auto* held_bytes = selection->segments.front().memory.get();

  // Draining hands back the paths oldest first and resets both totals. The selection owns a share
  // of the bytes, so they outlive the ring's own segments.
  EXPECT_EQ(names(ring.drain_all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ring.total_seconds(), 0u);
  EXPECT_EQ(ring.total_bytes(), 0u);
  EXPECT_TRUE(ring.drain_all().empty());

  ASSERT_NE(selection->segments.front().memory, nullptr);
  EXPECT_EQ(selection->segments.front().memory.get(), held_bytes);
  EXPECT_EQ(selection->segments.front().memory->size(), 10u);

  ring.push(segment("d", 0, 1, 5), 1, RingLimits{4, kLargeBudget, {}});
  EXPECT_EQ(ring.total_bytes(), 5u) << "a drained ring fills again";
}

TEST(ClipSelectionDeathTest, EmptySelectionHasNoLastSegment) {
  // An empty selection breaks the caller's contract, so the process ends with this text instead of
  // returning an error.
  EXPECT_DEATH(last_segment(ClipSelection{}),
               "clip selections always contain at least one segment");
}

class SegmentRingStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("segment_ring_state_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RingSegment disk_segment(const char* name, int index) {
    RingSegment s = segment((dir_ / name).string(), index * kSecond, 1);
    // Writes a real file, since its deletion is what these tests observe. The segment itself holds
    // no memory and so adds 0 to the ring's bytes.
    std::ofstream(s.path) << "bytes";
    return s;
  }

  std::filesystem::path dir_;
  SegmentRingState state_;
};

TEST_F(SegmentRingStateTest, PushDeletesEvictedFilesAndMarksOutputReady) {
  // A target of 1 s with 1 s segments makes each push after the first evict its predecessor.
  const RingLimits limits{1, kLargeBudget, {}};
  const auto t0 = platform::clock::SteadyTime{} + std::chrono::seconds(5);
  ASSERT_TRUE(push_segment(state_, disk_segment("segment_00000000.h264", 0), 1, limits, t0));
  ASSERT_TRUE(push_segment(state_, disk_segment("segment_00000001.h264", 1), 1, limits, t0));
  // A RAM segment has no file; its eviction must not fail.
  ASSERT_TRUE(push_segment(state_, segment((dir_ / "ram").string(), 2 * kSecond, 1), 1, limits,
                           t0 + std::chrono::seconds(1)));

  EXPECT_FALSE(std::filesystem::exists(dir_ / "segment_00000000.h264"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "segment_00000001.h264"));
  // Taken once the pushes are done, because push_segment needs the same lock.
  auto guard = state_.fields.lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->output_ready);
  // The time of the latest push, not of the first.
  EXPECT_EQ((*guard)->last_segment_at, t0 + std::chrono::seconds(1));
  EXPECT_EQ((*guard)->ring.size(), 1u);
}

TEST_F(SegmentRingStateTest, DrainDeletesEveryFileEvenWithAFailureRecorded) {
  const RingLimits limits{60, kLargeBudget, {}};
  ASSERT_TRUE(push_segment(state_, disk_segment("a.h264", 0), 1, limits, {}));
  ASSERT_TRUE(push_segment(state_, disk_segment("b.h264", 1), 1, limits, {}));
  // A failure keeps footage in clear_replay_ring but not here: drain_segments removes the files
  // regardless.
  ASSERT_TRUE(state_.fields.with([](SegmentRingFields& f) { f.failure = "stalled"; }));

  ASSERT_TRUE(drain_segments(state_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_EQ(ring_buffered_seconds(state_), 0u);
}

TEST_F(SegmentRingStateTest, PoisonedLockDropsTheSegmentWithItsText) {
  ASSERT_TRUE(push_segment(state_, disk_segment("a.h264", 0), 1, RingLimits{60, 1, {}}, {}));
  // An exception thrown while the lock is held poisons it. It does not come out of `with`, which
  // reports failure instead, and from then on each operation that needs the lock returns the text
  // below.
  EXPECT_FALSE(state_.fields.with([](SegmentRingFields&) { throw std::runtime_error("boom"); }));

  const std::string text = "ring buffer state lock poisoned";
  EXPECT_EQ(push_segment(state_, disk_segment("b.h264", 1), 1, RingLimits{60, 1, {}}, {}).error(),
            text);
  EXPECT_EQ(drain_segments(state_).error(), text);
  EXPECT_EQ(ring_buffered_seconds(state_).error(), text);
  // The ring cannot be read any more, so the file it lists is left where it is.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "a.h264")) << "nothing deleted behind the poison";
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
