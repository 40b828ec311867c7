/*
 * Runs a whole capture session, from simulated window frames through the real session handler and
 * encoder to segment files that ffprobe decodes. The fixture supplies the context, the handler
 * factory and manual clocks. The test starts the capture thread, feeds it a window that grows,
 * stops it, finishes the encoder and then counts the frames that decode.
 */
#include <gtest/gtest.h>

#include "app/src/adapters/recording/capture/session_handler.h"
#include "app/src/adapters/recording/capture/tests/media_oracle.h"
#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "app/src/adapters/recording/capture/wgc_thread.h"
#include "app/src/adapters/recording/wgc_direct/tests/segment_double.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::capture {
namespace {

namespace sim = platform::sim;
using testing::kGame;

// The session's own handler and the Media Foundation encoder behind the
// capture thread, with the engine's segments played by the double.
class WgcSessionTest : public testing::SimWorld {
 protected:
  void SetUp() override {
    SimWorld::SetUp();
    // The starting size; the script in the test later grows the window to 1920x1080.
    sim::wgc::set_source(kGame, {1280, 720});
    segments_ = std::make_shared<wgc_direct::testing::SegmentDouble>();
    clock_ = std::make_shared<platform::clock::ManualClock>();
    encoder_clock_ = std::make_shared<platform::clock::ManualClock>();
  }

  wgc_direct::CaptureHandlerContext session_context() {
    auto c = context("wgc://window/0x1a2b", 60);
    testing::record_segments(c, home_.root() / "segments");
    return c;
  }

  HandlerFactory factory() {
    wgc_direct::CaptureFrameHandlerOptions options;
    // The handler and the encoder get separate clocks; the test advances the handler's by hand
    // along with the source.
    options.clock = clock_;
    options.encoder_timing = {encoder_clock_,
                              std::make_shared<platform::clock::AdvancingSleeper>(encoder_clock_)};
    return session_handler_factory(segments_, options);
  }

  test_support::ScopedTempHome home_{"torvex-capture", true};
  std::shared_ptr<wgc_direct::testing::SegmentDouble> segments_;
  std::shared_ptr<platform::clock::ManualClock> clock_;
  std::shared_ptr<platform::clock::ManualClock> encoder_clock_;
};

TEST_F(WgcSessionTest, GrowingWindowGivesSegmentsThatAllDecode) {
  auto started = start_wgc_capture_thread(
      run_wgc_capture_thread,
      make_wgc_settings("wgc://window/0x1a2b", SessionHandlerInput{session_context(), factory()},
                        apply_wgc_frame_pacing(60)));
  ASSERT_TRUE(started) << started.error();
  sim::wgc::SourceScript script{60, {{60, {1920, 1080}}}};
  // Both clocks move by the same step, so the simulated world and the handler agree on the time of
  // each frame.
  sim::wgc::run_source(kGame, script, 180, [&](std::chrono::nanoseconds d) {
    time_->advance(d);
    clock_->advance(d);
  });
  auto stopped = stop_wgc_capture_thread(*started);
  ASSERT_TRUE(stopped && *stopped && **stopped);
  {
    // The handler outlives the thread in its cell, and the cell's lock is still taken for the
    // call. Finishing here closes the last open segment, so its frames can be counted below.
    std::lock_guard lock(started->handler->mutex);
    ASSERT_TRUE(started->handler->handler->finish_session_encoder());
  }
  EXPECT_EQ(sim::wgc::stats().recreate_calls, 1u);
  ASSERT_GE(segments_->finished.size(), 2u);
  int total = 0;
  for (const auto& segment : segments_->finished) {
    // This is -1 when ffprobe prints nothing, so a missing tool or an unreadable file fails the
    // check too.
    auto decoded = testing::decoded_frames(segment.path);
    EXPECT_GT(decoded, 0) << segment.path;
    total += decoded;
  }
  // The bounds apply to all segments together, so frames lost or repeated at the size change show
  // up in the total.
  EXPECT_LE(total, 181);
  EXPECT_GE(total, 170);
}

}  // namespace
}  // namespace torvex::adapters::recording::capture
