#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "app/src/adapters/recording/capture/wgc_thread.h"

namespace torvex::adapters::recording::capture {
namespace {

using namespace std::chrono_literals;
using testing::HandlerLog;
using testing::kGame;
namespace win32 = platform::win32;
namespace sim = platform::sim;

// The handle in the text is the value of `kGame`, so the source resolves to the window that the
// fixture puts in front.
std::string window_source() { return "wgc://window/0x1a2b"; }

// Adds a 1280x720 capture source for the game window and a fresh handler log to the simulated
// machine. The window itself is 1920x1080, so the sizes seen in the log come from the source and
// not from the window's frame.
class WgcThreadTest : public testing::SimWorld {
 protected:
  // The base class resets the whole simulation first; a source set before that call would be lost.
  void SetUp() override {
    SimWorld::SetUp();
    sim::wgc::set_source(kGame, {1280, 720});
    log_ = std::make_shared<HandlerLog>();
  }

  // `source_id` is moved into the settings first, so the context is built from `s.source_id` and
  // not from the emptied parameter. The factory shares `log_`, which is how a test sees the
  // handler that the capture thread builds and owns.
  WgcCaptureSettings settings(std::string source_id, SessionOptionValues options = {}) {
    WgcCaptureSettings s;
    s.source_id = std::move(source_id);
    s.handler_input = SessionHandlerInput{context(s.source_id), testing::recording_factory(log_)};
    s.options = options;
    return s;
  }

  // Uses the same entry point for the thread body as a normal session. By the time an error comes
  // back the thread has already been joined, so the caller may check counters at once.
  std::expected<StartedWgcCapture, std::string> start(WgcCaptureSettings s) {
    return start_wgc_capture_thread(run_wgc_capture_thread, std::move(s));
  }

  // Both counts fall back to zero when the apartment guard is released at the end of the thread,
  // so this holds only after a join or a failed start.
  static void expect_balanced() {
    EXPECT_EQ(sim::winrt::outstanding_mta_usage(), 0);
    EXPECT_EQ(sim::winrt::outstanding_ro_initializations(), 0);
  }

  // Shared with the handler, so it outlives the capture thread. `SetUp` replaces it, which gives
  // each pass of the table test an empty log.
  std::shared_ptr<HandlerLog> log_;
};

// One row per injected start step: the thread ends with the step's text,
// never reaches the starter, and leaves nothing behind.
TEST_F(WgcThreadTest, EachFailingStartStepEndsTheThreadWithItsText) {
  using P = sim::wgc::Point;
  // Expected texts are built from the code with the same `text()` call that the error path ends
  // in, so they do not depend on the system's wording.
  auto windows = [](win32::Hresult code) { return win32::Error{code}.text(); };
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::string source_id;
    SessionOptionValues options;
    std::string expected;
  };
  // Carried by errors that pass through `session_fail`. Controller, device and item conversion
  // failures have a kind of their own and come without it.
  const std::string gc = "Graphics capture error: ";
  // The rows follow the order of the steps in `run_capture`. An injected code of 0 stands for a
  // call that succeeds but returns no object: the pool row then expects the text of code 0, while
  // the controller row expects the same text as for a real failure.
  std::vector<Case> cases = {
      {"controller fails",
       [] { sim::wgc::fail_at(P::CreateController, win32::kEFail); },
       window_source(),
       {},
       "Failed to create dispatcher queue controller"},
      {"controller empty",
       [] { sim::wgc::fail_at(P::CreateController, 0); },
       window_source(),
       {},
       "Failed to create dispatcher queue controller"},
      {"device fails",
       [] { sim::d3d11::fail_at(sim::d3d11::Point::CreateDevice, win32::kEOutOfMemory); },
       window_source(),
       {},
       "DirectX error: Windows API Error: " + windows(win32::kEOutOfMemory)},
      {"window gone",
       [] {},
       "wgc://window/0xdead",
       {},
       "Failed to convert item to `GraphicsCaptureItem`"},
      {"monitor zero",
       [] {},
       "wgc://monitor/0",
       {},
       "Failed to convert item to `GraphicsCaptureItem`"},
      {"not a source", [] {}, "screen://1", {}, "Failed to convert item to `GraphicsCaptureItem`"},
      {"unsupported",
       [] { sim::wgc::set_supported(false); },
       window_source(),
       {},
       gc + "The Graphics Capture API is not supported on this platform."},
      {"no contract",
       [] { sim::wgc::set_contract_present(false); },
       window_source(),
       {},
       gc + "The Graphics Capture API is not supported on this platform."},
      {"border option 2 without the property",
       [] { sim::wgc::set_property_present("IsBorderRequired", false); },
       window_source(),
       {.border = 2},
       gc + "Toggling the capture border is not supported by the Graphics Capture API on this "
            "platform."},
      {"cursor option without the property",
       [] { sim::wgc::set_property_present("IsCursorCaptureEnabled", false); },
       window_source(),
       {.cursor = 1},
       gc + "Toggling cursor capture is not supported by the Graphics Capture API on this "
            "platform."},
      {"interval without the property",
       [] { sim::wgc::set_property_present("MinUpdateInterval", false); },
       window_source(),
       {.min_update_interval = 4'166'667ns},
       gc + "Setting a minimum update interval is not supported by the Graphics Capture API on "
            "this platform."},
      {"probe fails",
       [] { sim::wgc::fail_at(P::PropertyQuery, win32::kEAccessDenied); },
       window_source(),
       {.dirty_region = 1},
       gc + "Windows API error: " + windows(win32::kEAccessDenied)},
      {"title bar",
       [] { sim::win32::update_window(kGame, [](auto& w) { w.frame_failure = win32::kEFail; }); },
       window_source(),
       {},
       gc + "Window error: A Windows API call failed: " + windows(win32::kEFail)},
      {"direct3d device",
       [] { sim::winrt::fail_at(sim::winrt::Point::CreateDirect3DDevice, win32::kEFail); },
       window_source(),
       {},
       gc + "DirectX error: Windows API Error: " + windows(win32::kEFail)},
      {"item size",
       [] { sim::wgc::fail_at(P::ItemSize, win32::kEFail); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEFail)},
      {"pool",
       [] { sim::wgc::fail_at(P::CreatePool, win32::kEOutOfMemory); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEOutOfMemory)},
      {"pool empty",
       [] { sim::wgc::fail_at(P::CreatePool, 0); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(0)},
      {"session",
       [] { sim::wgc::fail_at(P::CreateSession, win32::kEFail); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEFail)},
      {"closed registration",
       [] { sim::wgc::fail_at(P::AddClosed, win32::kEFail); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEFail)},
      {"frame registration",
       [] { sim::wgc::fail_at(P::AddFrameArrived, win32::kEFail); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEFail)},
      {"border setter",
       [] { sim::wgc::fail_at(P::SetBorder, win32::kEFail); },
       window_source(),
       {.border = 2},
       gc + "Windows API error: " + windows(win32::kEFail)},
      {"start",
       [] { sim::wgc::fail_at(P::StartCapture, win32::kEFail); },
       window_source(),
       {},
       gc + "Windows API error: " + windows(win32::kEFail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework runs `SetUp` once per test, not once per row. Calling it here clears the
    // failure injected by the row before.
    SetUp();
    sim::wgc::set_source(kGame, {1280, 720});
    // Counted after the reset and before the injection, so objects that the simulation itself
    // keeps alive are not taken for a leak of the start.
    auto live_before = win32::live_object_count();
    c.inject();
    auto started = start(settings(c.source_id, c.options));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    expect_balanced();
    EXPECT_EQ(win32::live_object_count(), live_before);
    // Holds for the last row too: a `StartCapture` that fails does not count as a started session.
    EXPECT_EQ(sim::wgc::stats().sessions_started, 0u);
  }
}

TEST_F(WgcThreadTest, HandlerConstructionFailureIsANewHandlerError) {
  auto s = settings(window_source());
  // Swaps the factory inside the finished settings. The handler is built before the source is
  // resolved and before any session exists, so this failure leaves only the controller, the device
  // and the apartment to release.
  std::get<SessionHandlerInput>(s.handler_input).factory =
      [](wgc_direct::CaptureHandlerContext, const ::torvex::capture::CaptureDevice&)
      -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
    return std::unexpected(HandlerError{"no encoder"});
  };
  auto started = start(std::move(s));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "New handler error: no encoder");
  expect_balanced();
}

// The apartment is taken before `run_capture`, where there is no error value to return. The thread
// ends abnormally, and the starter has no text to pass on but its own.
TEST_F(WgcThreadTest, ApartmentFailureIsAnAbnormalEndToTheStarter) {
  sim::winrt::fail_at(sim::winrt::Point::RoInitialize, win32::kEFail);
  auto started = start(settings(window_source()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to join thread");
  expect_balanced();
}

// Option 0 asks for no change, so a missing border property must not fail the start; the table
// above shows option 2 failing in the same situation.
TEST_F(WgcThreadTest, BorderOptionZeroStartsWhereTheBorderCannotBeToggled) {
  sim::wgc::set_property_present("IsBorderRequired", false);
  auto started = start(make_wgc_settings(
      window_source(),
      SessionHandlerInput{context(window_source()), testing::recording_factory(log_)},
      apply_wgc_frame_pacing(60)));
  ASSERT_TRUE(started) << started.error();
  auto stats = sim::wgc::stats();
  EXPECT_FALSE(stats.border_required);  // left as the platform draws it
  // In units of 100 ns: 4'166'667 ns / 100 is cut to 41'666, about a quarter of the 16.67 ms
  // between frames at 60 fps.
  EXPECT_EQ(stats.min_update_interval, 41'666);
  auto stopped = stop_wgc_capture_thread(*started);
  // Three layers are checked in turn: the quit message could be posted, the thread ended normally,
  // and the capture itself returned success.
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(*stopped);
  EXPECT_TRUE(**stopped);
  expect_balanced();
}

TEST_F(WgcThreadTest, GrowingWindowRecreatesThePoolOnceAndReportsTheOldBufferFirst) {
  auto started = start(make_wgc_settings(
      window_source(),
      SessionHandlerInput{context(window_source()), testing::recording_factory(log_)},
      apply_wgc_frame_pacing(60)));
  ASSERT_TRUE(started) << started.error();
  // Delivers 180 frames at 60 per second, with the source growing to 1920x1080 at frame 60. The
  // callback moves the simulated counter between frames, which is what makes the frame times rise.
  sim::wgc::SourceScript script{60, {{60, {1920, 1080}}}};
  sim::wgc::run_source(kGame, script, 180, [&](auto d) { time_->advance(d); });
  ASSERT_TRUE(stop_wgc_capture_thread(*started));

  std::lock_guard lock(log_->mutex);
  ASSERT_EQ(log_->frames.size(), 180u);
  EXPECT_EQ(sim::wgc::stats().recreate_calls, 1u);
  for (std::size_t i = 0; i < log_->frames.size(); ++i) {
    const auto& f = log_->frames[i];
    SCOPED_TRACE(i);
    // Frame 60 is the first one after the growth, but it still arrives in a 1280x720 buffer, so
    // its content size is held to that buffer. Frame 61 is the first from the recreated pool.
    auto expected = i <= 60 ? std::pair{1280u, 720u} : std::pair{1920u, 1080u};
    EXPECT_EQ(std::pair(f.content_width, f.content_height), expected);
    EXPECT_EQ(std::pair(f.texture_width, f.texture_height), expected);
    // The game window's client area is as high as its frame, which leaves nothing for a title bar.
    EXPECT_EQ(f.title_bar_height, 0u);
    ASSERT_TRUE(f.time);
    if (i > 0) {
      EXPECT_GT(*f.time, *log_->frames[i - 1].time);
    }
  }
  expect_balanced();
}

TEST_F(WgcThreadTest, ShrinkingWindowReportsItsContentInsideTheLargerBuffer) {
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  // The pool was created at 1280x720. The first frame after the shrink still uses such a buffer
  // and reports 640 of its 1280 columns as content; the second already comes in a 640 wide buffer.
  sim::wgc::resize_source(kGame, {640, 360});
  sim::wgc::deliver_frame(kGame);
  sim::wgc::deliver_frame(kGame);
  ASSERT_TRUE(stop_wgc_capture_thread(*started));
  std::lock_guard lock(log_->mutex);
  ASSERT_EQ(log_->frames.size(), 2u);
  EXPECT_EQ(log_->frames[0].content_width, 640u);
  EXPECT_EQ(log_->frames[0].texture_width, 1280u);
  EXPECT_EQ(log_->frames[1].texture_width, 640u);
}

TEST_F(WgcThreadTest, PoolBuffersComeBackWhenTheFrameEndsEvenIfTheTextureIsHeld) {
  // An encoder keeps the unscaled pool textures it registered; the pool of two
  // buffers must still deliver every frame.
  log_->keep_textures = true;
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  // Six frames are three times what the pool can hold. If a kept texture also kept its buffer, the
  // third delivery would find none free and be counted as dropped.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sim::wgc::deliver_frame(kGame), 1u) << i;
  ASSERT_TRUE(stop_wgc_capture_thread(*started));
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(log_->frames.size(), 6u);
  EXPECT_EQ(sim::wgc::stats().frames_dropped, 0u);
}

TEST_F(WgcThreadTest, ClosingTheWindowEndsWithSuccessAfterOneClosedCall) {
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  sim::wgc::deliver_frame(kGame);
  EXPECT_EQ(sim::wgc::close_source(kGame), 1u);
  // Joins without posting a stop: the close event alone has to end the message loop, otherwise
  // this call would hang.
  auto outcome = started->thread.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(log_->closed_calls, 1);
  EXPECT_EQ(sim::wgc::deliver_frame(kGame), 0u);  // nothing listens any more
  expect_balanced();
}

TEST_F(WgcThreadTest, HandlerStopFlagEndsTheCaptureWithSuccess) {
  // Counted from 0, so the second frame sets the stop flag. Four are delivered and two must be
  // logged.
  log_->stop_on_frame = 1;
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 4; ++i) sim::wgc::deliver_frame(kGame);
  auto outcome = started->thread.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(log_->frames.size(), 2u);
}

TEST_F(WgcThreadTest, HandlerFailureHaltsDeliveryAndTheLaterCloseErrorWins) {
  log_->fail_on_frame = 0;
  log_->close_error = "segment rotation failed";
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  // Frame and close are both queued before the thread runs either, so the
  // close comes after the failure's WM_QUIT.
  std::latch hold(1);
  // Parks the capture thread inside a posted task. Events delivered from now on pile up in its
  // queue until the latch opens.
  ASSERT_TRUE(win32::post_thread_task(started->thread.thread_id, [&] { hold.wait(); }));
  // The counter may already have moved during the start, so the waits below count from this value.
  auto posted = sim::wgc::stats().events_posted;
  auto wait_posted = [&](std::uint64_t n) {
    while (sim::wgc::stats().events_posted < posted + n) std::this_thread::yield();
  };
  // Each delivery runs on a thread of its own, which leaves this one free to open the latch.
  // Waiting for one posted event before starting the closer fixes the order as frame first, close
  // second.
  std::thread frame([&] { sim::wgc::deliver_frame(kGame); });
  wait_posted(1);
  std::thread closer([&] { sim::wgc::close_source(kGame); });
  wait_posted(2);
  hold.count_down();
  frame.join();
  closer.join();
  auto outcome = started->thread.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The frame's own error, "frame failed", must not appear: the close ran after it, and its error
  // is the one still in the slot when the capture ends.
  EXPECT_EQ(outcome->error().display(), "Frame handler error: segment rotation failed");
  EXPECT_EQ(log_->frames.size(), 1u);
  EXPECT_EQ(log_->closed_calls, 1);
}

// The first frame fails while others may still be delivered or queued. They have to be skipped,
// because a handler that has failed must not be called with another frame.
TEST_F(WgcThreadTest, FramesAfterTheHaltNeverReachTheHandler) {
  log_->fail_on_frame = 0;
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  std::latch hold(1);
  ASSERT_TRUE(win32::post_thread_task(started->thread.thread_id, [&] { hold.wait(); }));
  std::thread frames([&] {
    for (int i = 0; i < 3; ++i) sim::wgc::deliver_frame(kGame);
  });
  hold.count_down();
  frames.join();
  auto outcome = started->thread.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "Frame handler error: frame failed");
  EXPECT_EQ(log_->frames.size(), 1u);
}

// A thread that takes its queue only when told, as a capture thread does
// at its dispatcher-queue step.
struct LateQueueThread {
  WgcThreadHandle handle;
  // Opened by a test to let the thread go on. Until then the thread has an id but no message
  // queue, so posts to it are refused.
  std::latch take_queue{1};

  // Fills the same fields as `start_wgc_capture_thread`. The id is reserved before the thread
  // exists, so a stop can address it from the beginning.
  LateQueueThread() {
    handle.thread_id = win32::reserve_thread_id();
    handle.ended = std::make_shared<std::atomic<bool>>(false);
    handle.outcome = std::make_shared<std::optional<WgcOutcome>>();
  }
  void start(bool with_queue) {
    // The closure uses `take_queue` through `this`, so the object must live until the thread is
    // joined; in these tests the stop call does that.
    handle.thread.emplace(*base::spawn_named("", [this, with_queue, id = handle.thread_id,
                                                  ended = handle.ended, outcome = handle.outcome] {
      win32::bind_current_thread_id(id);
      take_queue.wait();
      // Entering the message loop is what gives the thread its queue. With false it ends without
      // ever having had one.
      if (with_queue) {
        win32::Msg msg;
        while (win32::get_message(msg)) win32::dispatch_message(msg);
      }
      *outcome = WgcResult{};
      // Stored after the outcome, the same order as in the real thread body.
      ended->store(true);
    }));
  }
};

TEST_F(WgcThreadTest, StopRetriesUntilTheThreadHasItsQueue) {
  LateQueueThread late;
  late.start(true);
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto refused = sim::win32::refused_posts();
  // Opens the latch only after a post has been refused, which proves that the stop call went
  // through its retry path before the queue appeared.
  std::thread releaser([&] {
    while (sim::win32::refused_posts() == refused) std::this_thread::yield();
    late.take_queue.count_down();
  });
  auto stopped = stop_wgc_thread(late.handle, halt);
  releaser.join();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(halt->load());
  EXPECT_GT(sim::win32::refused_posts(), refused);
}

TEST_F(WgcThreadTest, StopGivesUpPostingOnceTheThreadHasEnded) {
  LateQueueThread late;
  late.start(false);
  late.take_queue.count_down();
  while (!late.handle.has_ended()) std::this_thread::yield();
  // Each post is refused here and no queue will ever come. The stop must notice the end flag,
  // leave its loop and still return the stored outcome.
  auto stopped = stop_wgc_thread(late.handle, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
}

TEST_F(WgcThreadTest, StopReturnsAnyOtherPostFailure) {
  auto started = start(settings(window_source()));
  ASSERT_TRUE(started) << started.error();
  sim::win32::fail_post_thread_message(win32::kEAccessDenied);
  auto stopped = stop_wgc_capture_thread(*started);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, win32::kEAccessDenied);
  // The failed stop has detached the thread, so it cannot be joined any more. Posting works again
  // from here, and the loop below waits for the apartment guard's release, which comes after
  // `run_capture` has dropped its objects, before the fixture resets the simulation.
  sim::win32::fail_post_thread_message(std::nullopt);
  // The capture still runs; a closed item lets it end.
  sim::wgc::close_source(kGame);
  while (sim::winrt::outstanding_mta_usage() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace torvex::adapters::recording::capture
