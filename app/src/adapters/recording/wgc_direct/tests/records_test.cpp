/*
 * Checks the small records handed between capture and encoding: where a frame's time comes from,
 * how content sizes are limited, and that a moved context still shares its ring and stop flag with
 * earlier holders.
 */
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/context.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

TEST(CaptureFrame, TimeComesFromTheStampOrElseThePlatformFrame) {
  CaptureFrame duplication;
  duplication.capture_time = 1234;
  EXPECT_EQ(duplication.time(), 1234);

  CaptureFrame graphics_capture;
  graphics_capture.capture_frame = std::make_shared<platform::winrt::Direct3D11CaptureFrame>(
      nullptr, platform::winrt::SizeInt32{4, 4}, 777);
  EXPECT_FALSE(graphics_capture.capture_time.has_value());
  EXPECT_EQ(graphics_capture.time(), 777);

  // With neither a stamp nor a platform frame there is no time, rather than a zero.
  EXPECT_EQ(CaptureFrame{}.time(), std::nullopt);
}

TEST(CaptureFrame, ContentSidesStayWithinOneAndTheTexture) {
  struct Case {
    std::int64_t content;
    std::uint32_t texture;
    std::uint32_t expected;
  };
  // The result is at least 1 even for a zero or negative side or a texture of size 0, and
  // otherwise the smaller value: 1920 in a 1280 texture gives 1280.
  for (auto c : {Case{1280, 1920, 1280}, Case{1920, 1280, 1280}, Case{0, 1920, 1},
                 Case{-5, 1920, 1}, Case{300, 0, 1}}) {
    EXPECT_EQ(clamp_content_side(c.content, c.texture), c.expected)
        << c.content << " " << c.texture;
  }
}

TEST(CaptureHandlerContext, MovedContextKeepsTheSessionsSharedState) {
  auto context = CaptureHandlerContext::with_fresh_shared_state();
  auto ring = context.ring;
  auto stop = context.stop;
  CaptureHandlerContext moved = std::move(context);
  EXPECT_EQ(moved.ring, ring);
  EXPECT_EQ(moved.stop, stop);
  stop->store(true);
  EXPECT_TRUE(moved.stop->load());

  // A holder that fails mid-update poisons the ring state for everyone.
  auto failed = ring->fields.with([](SegmentRingFields& f) {
    f.failure = "half written";
    throw std::runtime_error("capture thread died");
  });
  // with() turns the exception into an error, and later lock() calls report the same text.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ring buffer state lock poisoned");
  EXPECT_EQ(moved.ring->fields.lock().error(), "ring buffer state lock poisoned");
  EXPECT_EQ(moved.native_encoder_decision->name(), "native encoder session decision");
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
