/*
 * Runs one desktop duplication session from start to stop on simulated windows, display and time,
 * then decodes what it recorded. The test thread sets up the world and waits; the timeline
 * callback, run from the shared sleeper, shows and hides the covering window, copies the finished
 * segments and raises the stop flags. After the join, the brightness of each decoded frame is
 * matched to its capture time to tell covered spans from clear ones.
 */
#include <gtest/gtest.h>

#include "app/src/adapters/recording/capture/session_handler.h"
#include "app/src/adapters/recording/capture/tests/media_oracle.h"
#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "app/src/adapters/recording/wgc_direct/capture_method.h"
#include "app/src/adapters/recording/wgc_direct/tests/segment_double.h"
#include "app/src/adapters/recording/wgc_direct/tests/ticks.h"
#include "platform/dxgi/duplication.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace sim = platform::sim;
using capture::testing::kGame;
using capture::testing::kMonitor;
using testing::kSecond;

struct KeptSegment {
  // Frame i decoded from the file at path belongs to frame_times[i], in 100-ns ticks.
  std::filesystem::path path;
  std::vector<std::int64_t> frame_times;
};

class DxgiSessionTest : public capture::testing::SimWorld {};

// Desktop duplication into the session's own handler and the Media
// Foundation encoder; another program's toast covers the game from 1 s to
// 2 s. The encoded frames of that span must hold no picture.
TEST_F(DxgiSessionTest, OccludedSpanEncodesToBlack) {
  test_support::ScopedTempHome home("torvex-dxgi", true);
  auto segments = std::make_shared<testing::SegmentDouble>();
  auto clock = std::make_shared<platform::clock::ManualClock>();
  auto encoder_clock = std::make_shared<platform::clock::ManualClock>();
  CaptureFrameHandlerOptions options;
  options.clock = clock;
  options.encoder_timing = {encoder_clock,
                            std::make_shared<platform::clock::AdvancingSleeper>(encoder_clock)};

  auto start = time_->now();
  // Holds the timeline back until handle_stop has been assigned. The duplication thread can reach
  // its first wait before choose_capture_method returns the handle.
  std::atomic<bool> ready{false};
  std::shared_ptr<std::atomic<bool>> session_stop;
  std::shared_ptr<std::atomic<bool>> handle_stop;
  std::vector<KeptSegment> kept;
  int stage = 0;
  std::int64_t last = start;
  // Runs on the duplication thread at each of its waits.
  auto timeline = [&](std::int64_t now) {
    ready.wait(false);
    // Simulated time counts 100-ns ticks while the segment clock takes nanoseconds: a step of
    // 166,667 ticks advances it by 16,666,700 ns. Without this the segment clock would stand still
    // and no segment would reach its length.
    clock->advance(std::chrono::nanoseconds((now - last) * 100));
    last = now;
    double t = static_cast<double>(now - start) / kSecond;
    if (stage == 0 && t >= 1.0) {
      sim::win32::Window toast;
      toast.handle = 0x5000;
      toast.pid = 5150;
      toast.frame = {1500, 900, 1900, 1060};
      sim::win32::insert_window(toast, 0);
      stage = 1;
    } else if (stage == 1 && t >= 2.0) {
      sim::win32::remove_window(0x5000);
      stage = 2;
    } else if (stage == 2 && t >= 2.9) {
      // The stop clears the ring, so keep what it holds now.
      std::filesystem::create_directories(home.root() / "kept");
      // Only finished segments are copied; the one still open at 2.9 s is left out. One stage runs
      // per wait, so the copies are done before a later wait raises the stop.
      for (const auto& s : segments->finished) {
        auto copy = home.root() / "kept" / s.path.filename();
        std::filesystem::copy_file(s.path, copy);
        kept.push_back({copy, s.frame_times});
      }
      stage = 3;
    } else if (stage == 3 && t >= 3.0) {
      session_stop->store(true);
      handle_stop->store(true);
      stage = 4;
    }
  };
  auto sleeper = std::make_shared<capture::testing::AdvancingSleeper>(*time_, timeline);
  // Result 0 with the current simulated time: an acquire with nothing scripted succeeds and
  // carries a fresh time stamp.
  sim::dxgi::set_acquire_idle(kMonitor, [&] { return sim::dxgi::AcquireStep{0, time_->now()}; });
  // Waiting for a vblank goes through the same sleeper, so it moves the simulated time and runs
  // the timeline. A rate of 60/1 gives 16,666,666 ns.
  sim::dxgi::set_vblank_hook([&](platform::dxgi::Rational rate) {
    sleeper->sleep_for(
        std::chrono::nanoseconds(1'000'000'000ll * rate.denominator / rate.numerator));
  });

  auto c = context("wgc://window/0x1a2b", 60);
  capture::testing::record_segments(c, home.root() / "segments");
  // Taken before the context is moved into choose_capture_method below.
  session_stop = c.stop;
  auto outcome =
      choose_capture_method(CaptureMethod::Dxgi, false, std::move(c),
                            {capture::session_handler_factory(segments, options), sleeper});
  auto* handle = std::get_if<DxgiCaptureHandle>(&outcome);
  ASSERT_NE(handle, nullptr);
  handle_stop = handle->stop;
  ready.store(true);
  ready.notify_all();
  handle->thread.join();
  // The order matters: each test guards the dereference in the next one.
  ASSERT_TRUE(*handle->result && **handle->result && ***handle->result);

  ASSERT_GE(kept.size(), 2u);
  int black = 0, picture = 0;
  for (const auto& segment : kept) {
    auto luma = capture::testing::frame_luma_max(segment.path);
    // The loop below indexes both lists with i, so a difference in length has to end the test
    // here.
    ASSERT_EQ(luma.size(), segment.frame_times.size()) << segment.path;
    for (std::size_t i = 0; i < luma.size(); ++i) {
      double t = static_cast<double>(segment.frame_times[i] - start) / kSecond;
      // The 20 ms margins are a little longer than one frame at 60 fps, so frames taken around a
      // window change are not judged. A frame at 1.01 s falls into neither span.
      if (t > 1.02 && t < 1.98) {
        EXPECT_LE(luma[i], 20) << t;
        ++black;
      } else if (t > 0.3 && t < 0.98) {
        EXPECT_GT(luma[i], 200) << t;
        ++picture;
      }
    }
  }
  // Keeps the loop from passing without having checked anything. At 60 fps the covered span of
  // 0.96 s holds about 57 frames and the clear one of 0.68 s about 40.
  EXPECT_GT(black, 30);
  EXPECT_GT(picture, 30);
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
