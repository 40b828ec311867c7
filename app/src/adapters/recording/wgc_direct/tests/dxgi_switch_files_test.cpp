// The switch from duplication to Graphics Capture on the session's real
// handler and segment files: what becomes of the open segment's file, and
// that the fallback's frames are encoded into a segment of their own.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

#include "app/src/adapters/recording/capture/session_handler.h"
#include "app/src/adapters/recording/capture/tests/media_oracle.h"
#include "app/src/adapters/recording/wgc_direct/segment_files.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "app/src/adapters/recording/wgc_direct/tests/dxgi_fixture.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;
namespace sim = platform::sim;
using testing::DxgiTest;
using testing::kGame;
using testing::kMonitor;

struct SwitchCase {
  std::string name;
  /// Frames reach the open segment before the switch.
  bool frames_before_switch;
};

class DxgiSwitchFilesTest : public DxgiTest, public ::testing::WithParamInterface<SwitchCase> {
 protected:
  void SetUp() override {
    DxgiTest::SetUp();
    arrange_context_ = [this](CaptureHandlerContext& c) {
      capture::testing::record_segments(c, folder_);
      // Room for every segment of the test.
      c.retention_seconds = 60;
      c.ring_byte_budget = 1ull << 30;
    };
    CaptureFrameHandlerOptions options;
    options.clock = clock_;
    options.encoder_timing = {encoder_clock_,
                              std::make_shared<platform::clock::AdvancingSleeper>(encoder_clock_)};
    factory_ = capture::session_handler_factory(std::make_shared<SegmentFiles>(), options);
  }

  std::vector<RingSegment> ring_segments() {
    auto fields = ring_->fields.lock();
    if (!fields || (*fields)->ring.empty()) return {};
    auto all = (*fields)->ring.select_newest(std::numeric_limits<std::uint32_t>::max());
    return all ? all->segments : std::vector<RingSegment>{};
  }

  std::set<std::string> files_on_disk() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  /// One Graphics Capture frame a frame time after the last one, so the
  /// handler's monotonic check and pacing take every one.
  void deliver_fallback_frame() {
    time_->advance(std::chrono::nanoseconds(1'000'000'000 / 60));
    ASSERT_EQ(sim::wgc::deliver_frame(kGame), 1u);
  }

  test_support::ScopedTempHome home_{"torvex-dxgi-switch", true};
  std::filesystem::path folder_ = home_.root() / "segments";
  // The segment clock: still during duplication, so whatever duplication
  // recorded is one segment when the switch comes.
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  std::shared_ptr<platform::clock::ManualClock> encoder_clock_ =
      std::make_shared<platform::clock::ManualClock>();
};

TEST_P(DxgiSwitchFilesTest, OpenSegmentIsDiscardedOrFinalisedAndTheFallbackWritesANewOne) {
  const auto& c = GetParam();
  const auto first = folder_ / "segment_00000000.h264";
  const auto second = folder_ / "segment_00000001.h264";
  if (c.frames_before_switch) {
    // Covering at the start, no longer from 1 s: switches 2 s later.
    at(1.0, [] { sim::win32::update_window(kGame, [](auto& w) { w.frame = {0, 0, 1280, 720}; }); });
  } else {
    // Lost before the first frame and never recreated: switches at 10 s
    // with nothing submitted. The file stands in for what an encoder may
    // have written of the open segment before any frame counted.
    at(0.0, [] {
      sim::dxgi::script_acquire(kMonitor, {{win32::kDxgiErrorAccessLost, 0}});
      sim::dxgi::fail_at(sim::dxgi::Point::DuplicateOutput, win32::kDxgiErrorNotCurrentlyAvailable);
    });
    std::filesystem::create_directories(folder_);
    std::ofstream(first) << "partly written";
  }
  start_duplication(60);
  ASSERT_TRUE(handle_);
  // A failure before the switch sets the session's stop.
  while (sim::wgc::stats().sessions_started == 0 && !session_stop_->load()) {
    std::this_thread::yield();
  }
  ASSERT_EQ(sim::wgc::stats().sessions_started, 1u) << session_error().value_or("");

  // The duplication segment: gone, or in the ring and complete.
  auto ring = ring_segments();
  if (c.frames_before_switch) {
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].path, first);
    ASSERT_GT(ring[0].frame_timestamps.size(), 60u);
    EXPECT_EQ(capture::testing::decoded_frames(first),
              static_cast<int>(ring[0].frame_timestamps.size()));
  } else {
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(std::filesystem::exists(first));
  }

  // Ten fallback frames, then one after the segment length rotates their
  // segment into the ring.
  constexpr int kFallbackFrames = 11;
  for (int i = 0; i + 1 < kFallbackFrames; ++i) deliver_fallback_frame();
  clock_->advance(std::chrono::seconds(1));
  deliver_fallback_frame();

  ring = ring_segments();
  ASSERT_EQ(ring.size(), c.frames_before_switch ? 2u : 1u);
  EXPECT_EQ(ring.back().path, second);
  EXPECT_EQ(ring.back().frame_timestamps.size(), static_cast<std::size_t>(kFallbackFrames));
  EXPECT_EQ(capture::testing::decoded_frames(second), kFallbackFrames);
  // Nothing else on disk: the next segment has no frame yet, so no file.
  std::set<std::string> expected{second.filename().string()};
  if (c.frames_before_switch) expected.insert(first.filename().string());
  EXPECT_EQ(files_on_disk(), expected);

  handle_->stop->store(true);
  handle_->thread.join();
  EXPECT_TRUE(ended_ok());
  EXPECT_EQ(session_error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Switch, DxgiSwitchFilesTest,
                         ::testing::Values(SwitchCase{"no_frames", false},
                                           SwitchCase{"with_frames", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
