/*
 * Drives screen duplication through losses, window changes, handler errors and stops on a
 * simulated machine, then compares the recorded frames, segment counts and log lines with what
 * each event should cause. A threaded test first scripts its faults and timed events, then calls
 * run(), which starts the capture thread and joins it, or start_duplication() when it has to act
 * while that thread is alive. Brightness is the main evidence: zero means a black frame, more than
 * zero means live content. The pacing and probe tests need no thread and call the functions
 * directly.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "app/src/adapters/recording/wgc_direct/privacy_guard.h"
#include "app/src/adapters/recording/wgc_direct/tests/dxgi_fixture.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;
namespace sim = platform::sim;
using testing::DxgiTest;
using testing::kGame;
using testing::kGamePid;
using testing::kMonitor;
using testing::kSecond;

constexpr std::uint32_t kChatPid = 5150;

// Values are in ticks, 10,000,000 to the second. 60 fps gives 166,666.67, rounded to 166,667, and
// half of that is cut to 83,333. The slack fits a quarter of the interval capped at 10,000: 360
// fps gives 27,778 / 4 = 6,944, while 60 fps hits the cap. A rate of 0 is treated like 1 fps, so
// nothing divides by zero.
TEST(DxgiPacingTest, IntervalsAndVblankChoice) {
  struct Pacing {
    std::uint32_t fps;
    std::int64_t interval, slack, half;
  };
  for (const auto& c :
       {Pacing{60, 166'667, 10'000, 83'333}, Pacing{360, 27'778, 6'944, 13'889},
        Pacing{0, 10'000'000, 10'000, 5'000'000}, Pacing{1, 10'000'000, 10'000, 5'000'000}}) {
    auto p = dxgi_pacing(c.fps);
    EXPECT_EQ(p.interval, c.interval) << c.fps;
    EXPECT_EQ(p.slack, c.slack) << c.fps;
    EXPECT_EQ(p.half_interval, c.half) << c.fps;
  }
  // The match between rate and refresh is approximate: 60000/1001 is about 59.94 Hz and still
  // paces 60 fps. A zero rate, numerator or denominator must give false.
  struct Vblank {
    std::uint32_t fps;
    platform::dxgi::Rational refresh;
    bool paced;
  };
  for (const auto& c :
       {Vblank{60, {60, 1}, true}, Vblank{50, {60, 1}, false}, Vblank{60, {60000, 1001}, true},
        Vblank{144, {144, 1}, true}, Vblank{0, {60, 1}, false}, Vblank{60, {0, 1}, false},
        Vblank{60, {60, 0}, false}}) {
    EXPECT_EQ(vblank_paced(c.fps, c.refresh), c.paced)
        << c.fps << " at " << c.refresh.numerator << "/" << c.refresh.denominator;
  }
}

// Gaps between the times of consecutive frames, in ticks.
std::vector<std::int64_t> gaps(const std::vector<capture::testing::SeenFrame>& frames) {
  // Every frame must carry a time, as the optionals are read unchecked. Starting at 1 lets an
  // empty or single-frame list give no gaps, without computing size() - 1 on an unsigned zero.
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < frames.size(); ++i)
    out.push_back(*frames[i].time - *frames[i - 1].time);
  return out;
}

TEST_F(DxgiTest, StaticDesktopStillYieldsFramesAtTheTargetRate) {
  struct Case {
    std::uint32_t fps;
    bool vblank;
  };
  for (const auto& c : {Case{60, true}, Case{50, false}, Case{0, false}}) {
    SCOPED_TRACE(c.fps);
    // Called again by hand, since the framework runs it once per test and each round needs a new
    // log, start time and closed gate. It leaves the timeline alone: past events stay marked done,
    // but one that never ran would carry over into the next round.
    SetUp();
    static_desktop_ = true;
    log_->stop_on_frame = 20;
    log::Capture logs;
    auto result = run(c.fps);
    // The result has two layers: the outer one is empty when the thread ended abnormally, the
    // inner one holds an error when capture failed in an orderly way.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(logs.field("DXGI capture pacing", "vblank_paced"), c.vblank ? "true" : "false");
    auto seen = frames();
    ASSERT_EQ(seen.size(), 21u);
    auto interval = dxgi_pacing(c.fps).interval;
    for (auto gap : gaps(seen)) {
      EXPECT_GT(gap, 0);  // rising and distinct
      // Allows 5% plus two ticks: at 60 fps about 8,335 ticks, or 0.83 ms, either way.
      EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(interval), interval * 0.05 + 2);
    }
    // Checks the waits themselves, not just the logged choice. The later rounds expect zero, so
    // the counter has to start afresh in each round.
    EXPECT_EQ(sim::dxgi::duplication_stats().vblank_waits > 0, c.vblank);
    ASSERT_TRUE(handle_);
    // run() recognises a failed start by a null handle_. A handle left from this round would hide
    // that failure and make it join a thread that was already joined.
    handle_.reset();
  }
}

TEST_F(DxgiTest, LostDuplicationReopensEvery250msAndNeeds600msToGoLive) {
  // Live by 1 s; lost at 1 s; reopening refused until 3 s.
  at(1.0, [] {
    // The loss is scripted for one acquisition; the refusal of new duplications is what keeps the
    // outage going until it is cleared.
    sim::dxgi::script_acquire(kMonitor, {{win32::kDxgiErrorAccessLost, 0}});
    sim::dxgi::fail_at(sim::dxgi::Point::DuplicateOutput, win32::kDxgiErrorNotCurrentlyAvailable);
  });
  at(3.0, [] { sim::dxgi::clear(sim::dxgi::Point::DuplicateOutput); });
  stop_at(5.0);
  log::Capture logs;
  auto result = run(60);
  ASSERT_TRUE(result && *result);

  EXPECT_EQ(logs.find("DXGI duplication lost; recreating").size(), 1u);
  auto refused = logs.find("DXGI duplication recreate failed").size();
  // Two seconds of refusals at one attempt per 250 ms make 8, with one more or less allowed for
  // where the attempts fall.
  EXPECT_GE(refused, 7u);
  EXPECT_LE(refused, 9u);
  EXPECT_EQ(logs.find("DXGI duplication recreated").size(), 1u);
  EXPECT_EQ(logs.field("DXGI privacy guard: emitting black frames", "cause"), "duplication lost");

  auto seen = frames();
  std::optional<double> first_live, back_live;
  for (const auto& f : seen) {
    auto t = seconds(f);
    // The checks start at 1.02 s because a 60 fps frame lasts about 16.7 ms, so one frame may pass
    // before the loss shows.
    if (f.brightest > 0 && t < 1.0 && !first_live) first_live = t;
    if (t > 1.02 && t < 3.0) {
      EXPECT_EQ(f.brightest, 0) << t;  // black while lost
    }
    if (f.brightest > 0 && t > 3.0 && !back_live) back_live = t;
  }
  ASSERT_TRUE(first_live);
  // Even an undisturbed start stays black for the first 200 ms.
  EXPECT_GE(*first_live, 0.2);
  EXPECT_LT(*first_live, 0.3);
  ASSERT_TRUE(back_live);
  // The 600 ms count from the successful reopening, which can come up to 250 ms after the refusals
  // end. That puts the first live frame at about 3.85 s at the latest, within the 4.0 s bound.
  EXPECT_GE(*back_live, 3.0 + 0.6);
  EXPECT_LT(*back_live, 3.0 + 0.6 + 0.4);
}

TEST_F(DxgiTest, DuplicationGoneFor10sSwitchesToGraphicsCapture) {
  // Lost before any frame: nothing was submitted, so the open segment goes.
  at(0.0, [] {
    sim::dxgi::script_acquire(kMonitor, {{win32::kDxgiErrorAccessLost, 0}});
    sim::dxgi::fail_at(sim::dxgi::Point::DuplicateOutput, win32::kDxgiErrorNotCurrentlyAvailable);
  });
  // Half a second past the 10 s limit, so the stop arrives after the switch and ends the fallback.
  stop_at(10.5);
  log::Capture logs;
  auto result = run(60);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(logs.field("DXGI duplication keeps failing; recording capture method: WGC for the "
                       "rest of this session",
                       "reason"),
            "duplication could not be recreated for 10s");
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(log_->discarded, 1);
  EXPECT_EQ(log_->finished, 0);
  EXPECT_EQ(log_->opened, 1);
  // The same interval and slack that dxgi_pacing() gives for 60 fps.
  EXPECT_EQ(log_->pacing_reset, std::pair(std::int64_t{166'667}, std::int64_t{10'000}));
  EXPECT_EQ(sim::winrt::outstanding_mta_usage(), 0);
}

TEST_F(DxgiTest, SwitchKeepsSubmittedFramesAndTheFallbackFeedsTheSameHandler) {
  sim::win32::update_window(kGame, [](auto& w) { w.frame = {0, 0, 1280, 720}; });
  // Covering at the start, then no longer.
  sim::win32::update_window(kGame, [](auto& w) { w.frame = {0, 0, 1920, 1080}; });
  at(1.0, [] { sim::win32::update_window(kGame, [](auto& w) { w.frame = {0, 0, 1280, 720}; }); });
  log::Capture logs;
  // run() would block in join(). The test thread has to stay free to deliver frames to the
  // fallback and then stop it.
  start_duplication(60);
  ASSERT_TRUE(handle_);
  while (sim::wgc::stats().sessions_started == 0) std::this_thread::yield();
  std::size_t dxgi_frames = 0;
  std::uint64_t dxgi_device = 0;
  {
    // The capture thread is still running, so the log is read under its mutex. The braces release
    // it before frames() locks it again further down.
    std::lock_guard lock(log_->mutex);
    dxgi_frames = log_->frames.size();
    dxgi_device = log_->frames.front().device_id;
    // A segment that already holds frames is finished at the switch, whereas the empty one in the
    // previous test is discarded.
    EXPECT_EQ(log_->finished, 1);
    EXPECT_EQ(log_->discarded, 0);
  }
  EXPECT_EQ(sim::wgc::deliver_frame(kGame), 1u);
  EXPECT_EQ(sim::wgc::deliver_frame(kGame), 1u);
  handle_->stop->store(true);
  handle_->thread.join();
  EXPECT_TRUE(ended_ok());
  EXPECT_EQ(logs.field("DXGI duplication keeps failing; recording capture method: WGC for the "
                       "rest of this session",
                       "reason"),
            "game no longer covers the duplicated monitor for 2s");

  auto seen = frames();
  // Both sources write to one log, so the two frames delivered by hand must follow directly after
  // the duplication frames.
  ASSERT_EQ(seen.size(), dxgi_frames + 2);
  for (std::size_t i = 0; i < dxgi_frames; ++i) EXPECT_TRUE(seen[i].dxgi_active);
  for (std::size_t i = dxgi_frames; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].dxgi_active);
    EXPECT_NE(seen[i].device_id, dxgi_device);  // the fallback's own device
    // A missing height counts as 1 and fails, so the frame must carry a height, and one other than
    // 1.
    EXPECT_FALSE(seen[i].title_bar_height.value_or(1) == 1);
  }
  EXPECT_FALSE(dxgi_capture_active());
  EXPECT_EQ(sim::winrt::outstanding_mta_usage(), 0);
}

TEST_F(DxgiTest, FallbackThatCannotStartIsRecordedInTheSession) {
  at(0.5, [] { sim::win32::update_window(kGame, [](auto& w) { w.frame = {0, 0, 1280, 720}; }); });
  // Armed before the start, yet it takes effect only when the fallback creates its capture item,
  // after the game has stopped covering the monitor.
  sim::wgc::fail_at(sim::wgc::Point::CreateForWindow, win32::kEFail);
  auto result = run(60);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(),
            "WGC fallback capture: Failed to convert item to `GraphicsCaptureItem`");
  // The session's text is the thread's error with one more prefix, so a change to either wording
  // affects both expectations.
  EXPECT_EQ(session_error(),
            "Screen duplication capture failed: WGC fallback capture: Failed to "
            "convert item to `GraphicsCaptureItem`");
  EXPECT_TRUE(session_stop_->load());
}

TEST_F(DxgiTest, ActiveFlagClearsOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool abnormal;
  };
  const std::vector<Case> cases = {
      {"stop", [this] { stop_at(0.5); }, false},
      {"window gone", [this] { at(0.5, [] { sim::win32::remove_window(kGame); }); }, false},
      {"handler error", [this] { log_->fail_on_frame = 3; }, false},
      {"abnormal end", [this] { log_->end_abnormally_on_frame = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp(), which replaces log_; settings made earlier would land on the old log.
    c.arrange();
    auto result = run(60);
    EXPECT_EQ(!result.has_value(), c.abnormal);
    EXPECT_FALSE(dxgi_capture_active());
    auto seen = frames();
    ASSERT_FALSE(seen.empty());
    // Shows that the flag was set during the run, without which the check for a cleared flag would
    // prove nothing.
    EXPECT_TRUE(seen.front().dxgi_active);
    EXPECT_EQ(sim::winrt::outstanding_ro_initializations(), 0);
    handle_.reset();
  }
}

TEST_F(DxgiTest, HandlerErrorIsRecordedOnceAndTheFirstErrorStays) {
  log_->fail_on_frame = 2;
  auto result = run(60);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "frame failed");
  EXPECT_EQ(session_error(), "Screen duplication capture failed: frame failed");
  // Taken after session_error(), which locks the same fields and lets go on return.
  auto fields = ring_->fields.lock();
  ASSERT_TRUE(fields);
  EXPECT_FALSE((*fields)->running);
}

TEST_F(DxgiTest, StopDiscardsTheOpenSegmentAndClearsTheRing) {
  stop_at(0.3);
  auto result = run(60);
  ASSERT_TRUE(result && *result);
  std::lock_guard lock(log_->mutex);
  // Unlike the switch to the fallback, a stop throws the open segment away even though frames have
  // been flowing.
  EXPECT_EQ(log_->discarded, 1);
  EXPECT_EQ(log_->ring_cleared, 1);
}

// ---- privacy guard over scripted window stacks

sim::win32::Window other_window(win32::Hwnd handle, std::uint32_t pid, win32::Rect rect) {
  // The class and title appear word for word in the occluder texts expected further down, so they
  // have to change together.
  sim::win32::Window w;
  w.handle = handle;
  w.pid = pid;
  w.class_name = u"Toast";
  w.title = u"New message";
  w.frame = rect;
  return w;
}

TEST_F(DxgiTest, AltTabGivesBlackWithoutSwitchingAndComesBackAfterTheSettleTime) {
  sim::win32::insert_window(other_window(0x5000, kChatPid, {0, 0, 800, 600}), 1);  // below
  // Only the foreground changes and the window stays below the game, so the cause is lost focus,
  // not covering. The 14 s away exceed the 10 s after which a covering window forces a switch,
  // which shows that this cause has no such limit.
  at(1.0, [] { sim::win32::set_foreground(0x5000); });
  at(15.0, [] { sim::win32::set_foreground(kGame); });
  stop_at(16.0);
  log::Capture logs;
  auto result = run(60);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(logs.field("DXGI privacy guard: emitting black frames", "cause"), "game not in front");
  EXPECT_TRUE(logs.find("DXGI duplication keeps failing; recording capture method: WGC for the "
                        "rest of this session")
                  .empty());
  std::optional<double> back;
  for (const auto& f : frames()) {
    auto t = seconds(f);
    if (t > 1.02 && t < 15.0) {
      EXPECT_EQ(f.brightest, 0) << t;
    }
    if (t > 15.0 && f.brightest > 0 && !back) back = t;
  }
  ASSERT_TRUE(back);
  // Returning to the front costs the 200 ms of a normal start, not the 600 ms needed after a lost
  // duplication.
  EXPECT_GE(*back, 15.2);
  EXPECT_LT(*back, 15.3);
  // There is one interruption but two resumes, as going live after the start is logged as one too.
  EXPECT_EQ(logs.find("DXGI privacy guard: game is back; resuming capture").size(), 2u);
}

TEST_F(DxgiTest, AnotherProgramsWindowOverTheGameSwitchesAfter10s) {
  sim::win32::set_processes({{kChatPid, u"C:\\Apps\\chat.exe", {}, {}}});
  // The window covers only a 400 by 160 corner of the game; a partial overlap is enough to black
  // out the whole frame.
  at(1.0,
     [] { sim::win32::insert_window(other_window(0x5000, kChatPid, {1500, 900, 1900, 1060}), 0); });
  log::Capture logs;
  start_duplication(60);
  ASSERT_TRUE(handle_);
  while (sim::wgc::stats().sessions_started == 0) std::this_thread::yield();
  handle_->stop->store(true);
  handle_->thread.join();
  EXPECT_TRUE(ended_ok());

  const std::string occluder =
      "exe=C:\\Apps\\chat.exe class=Toast title=New message pid=5150 rect=(1500,900)-(1900,1060)";
  // About 600 black frames pass in those 10 s, so a count of one shows that the guard logs the
  // change and not each frame.
  EXPECT_EQ(logs.find("DXGI privacy guard: emitting black frames").size(), 1u);
  EXPECT_EQ(logs.field("DXGI privacy guard: emitting black frames", "cause"),
            "another app's window is over the game");
  EXPECT_EQ(logs.find("DXGI privacy guard: another app's window is over the game").size(), 1u);
  EXPECT_EQ(logs.field("DXGI privacy guard: another app's window is over the game", "occluder"),
            occluder);
  EXPECT_EQ(logs.field("DXGI duplication keeps failing; recording capture method: WGC for the "
                       "rest of this session",
                       "reason"),
            "another app's window stays over the game for 10s (" + occluder + ")");
  auto seen = frames();
  ASSERT_FALSE(seen.empty());
  // Covered at 1 s plus the 10 s limit gives 11 s. No frame is delivered to the fallback here, so
  // the last one seen comes from duplication.
  EXPECT_NEAR(seconds(seen.back()), 11.0, 0.05);
  for (const auto& f : seen) {
    if (seconds(f) > 1.02) {
      EXPECT_EQ(f.brightest, 0) << seconds(f);
    }
  }
}

TEST_F(DxgiTest, WindowsThatCannotShowOverTheGameNeverCount) {
  sim::win32::insert_window(other_window(0x5001, kGamePid, {0, 0, 1920, 1080}), 0);  // own overlay
  auto cloaked = other_window(0x5002, kChatPid, {0, 0, 1920, 1080});
  cloaked.cloaked = true;
  sim::win32::insert_window(cloaked, 0);
  auto hidden = other_window(0x5003, kChatPid, {0, 0, 1920, 1080});
  hidden.visible = false;
  sim::win32::insert_window(hidden, 0);
  // Its left edge equals the game's right edge at 1920. Touching edges share no pixels and must
  // not count as overlap.
  sim::win32::insert_window(other_window(0x5004, kChatPid, {1920, 0, 3840, 1080}), 0);
  // Lies outside the game as well, so this shows only that a failed cloak query does not by itself
  // make a window an occluder.
  auto failing_cloak = other_window(0x5005, kChatPid, {1920, 0, 2000, 100});
  failing_cloak.cloak_failure = win32::kEFail;
  sim::win32::insert_window(failing_cloak, 0);
  stop_at(2.0);
  log::Capture logs;
  auto result = run(60);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(logs.find("DXGI privacy guard: emitting black frames").empty());
  for (const auto& f : frames()) {
    // Skips the black start, which ends before 0.3 s.
    if (seconds(f) > 0.3) {
      EXPECT_GT(f.brightest, 0) << seconds(f);
    }
  }
}

TEST(PrivacyGuardProbeTest, OnlyTheNearest4096WindowsAreExamined) {
  sim::ScopedReset reset{capture::testing::reset_all};
  const win32::Rect monitor{0, 0, 1920, 1080};
  // The stack is listed from the top down and the search counts upward from the game. With 4095
  // windows between, the occluder is the 4096th and is found; with 4096 it is the 4097th and is
  // missed.
  for (std::size_t between : {kMaxWindowsAbove - 1, kMaxWindowsAbove}) {
    std::vector<sim::win32::Window> stack;
    stack.push_back(other_window(0x9000, kChatPid, {0, 0, 400, 300}));  // the far occluder
    for (std::size_t i = 0; i < between; ++i) {
      // Fillers belong to the game's process, so they use up the search limit without counting as
      // occluders themselves.
      stack.push_back(other_window(0x10000 + i, kGamePid, {0, 0, 10, 10}));
    }
    stack.push_back(capture::testing::game_window());
    sim::win32::set_windows(stack);
    sim::win32::set_foreground(kGame);
    auto v = probe_game_visibility(kGame, kGamePid, monitor);
    EXPECT_EQ(v.other_window_over_game, between < kMaxWindowsAbove) << between;
    // Both rounds expect the full limit: 4095 + 1 just reaches it and 4096 + 1 is cut down to it.
    EXPECT_EQ(list_windows_above(kGame).size(), std::min(between + 1, kMaxWindowsAbove));
  }
  // Covers an occluder that closes between the probe and its description: the result is a fixed
  // text, not an error.
  sim::win32::set_windows({capture::testing::game_window()});
  EXPECT_EQ(describe_occluder(kGame, kGamePid, monitor), "occluder already gone");
}

TEST(PrivacyGuardProbeTest, OccluderWithoutAReadablePathShowsAQuestionMark) {
  sim::ScopedReset reset{capture::testing::reset_all};
  sim::win32::set_windows(
      {other_window(0x5000, kChatPid, {10, 20, 30, 40}), capture::testing::game_window()});
  // The process has a path, but reading it is denied. Only the exe field falls back to a question
  // mark; the other fields come from the window and stay filled.
  sim::win32::set_processes({{kChatPid, u"C:\\x.exe", win32::kEAccessDenied, {}}});
  EXPECT_EQ(describe_occluder(kGame, kGamePid, {0, 0, 1920, 1080}),
            "exe=? class=Toast title=New message pid=5150 rect=(10,20)-(30,40)");
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
