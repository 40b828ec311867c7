/*
 * Checks start-up counting, sink writer creation and typed attribute storage against the simulated
 * platform. The first two tests depend on how many starts are active, so each holds a ScopedReset;
 * the attribute test uses only stores it creates itself. Expected failures are read through
 * error(), which is valid only when the call did fail.
 */
#include "platform/media_foundation/media_foundation.h"

#include <gtest/gtest.h>

#include "platform/media_foundation/sim.h"
#include "platform/sim/sim.h"

namespace torvex::platform::media_foundation {
namespace {

namespace simmf = sim::media_foundation;

TEST(MediaFoundation, StartupCountsCallsAndChecksTheVersion) {
  sim::ScopedReset reset{simmf::reset};
  EXPECT_EQ(mf_startup(0x00010070, kMfStartupFull).error().code, kMfEBadStartupVersion);
  EXPECT_TRUE(mf_startup(kMfVersion, kMfStartupFull));
  simmf::fail_at(simmf::Point::Startup, win32::kEOutOfMemory);
  EXPECT_EQ(mf_startup(kMfVersion, kMfStartupFull).error().code, win32::kEOutOfMemory);
  // Three calls but one active start: the rejected version and the scripted failure are counted as
  // calls without adding a start, so one shutdown succeeds and the next has nothing to end.
  EXPECT_EQ(simmf::startup_calls(), 3u);
  EXPECT_EQ(simmf::active_starts(), 1);
  EXPECT_TRUE(mf_shutdown());
  EXPECT_EQ(mf_shutdown().error().code, kMfEPlatformNotInitialized);
}

TEST(MediaFoundation, SinkWriterNeedsAStartAndAUrl) {
  sim::ScopedReset reset{simmf::reset};
  EXPECT_EQ(mf_create_sink_writer_from_url(u"/tmp/a.mp4", nullptr).error().code,
            kMfEPlatformNotInitialized);
  ASSERT_TRUE(mf_startup(kMfVersion, kMfStartupFull));
  // This URL has length 1, its one character being NUL, so a plain empty() test would let it
  // through.
  EXPECT_EQ(mf_create_sink_writer_from_url(std::u16string(1, u'\0'), nullptr).error().code,
            win32::kEInvalidArg);
  auto attributes = mf_create_attributes(1).value();
  auto writer = mf_create_sink_writer_from_url(u"/tmp/a.mp4", attributes).value();
  EXPECT_EQ(writer->attributes(), attributes);
}

TEST(MediaFoundation, AttributesAreTypedByKey) {
  const Guid width_height{
      0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
  const Guid subtype{0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
  auto type = mf_create_media_type().value();
  // Width goes in the high 32 bits, height in the low. A 32-bit read is a type error, not a
  // truncated 1080.
  type->set_uint64(width_height, (1920ull << 32) | 1080);
  EXPECT_EQ(type->get_uint64(width_height).value(), (1920ull << 32) | 1080);
  EXPECT_EQ(type->get_uint32(width_height).error().code, win32::kMfEInvalidType);
  EXPECT_EQ(type->get_guid(subtype).error().code, win32::kMfEAttributeNotFound);
  type->set_guid(subtype, width_height);
  auto copy = mf_create_media_type().value();
  type->copy_all_items(*copy);
  EXPECT_EQ(copy->get_guid(subtype).value(), width_height);
  EXPECT_EQ(copy->count(), 2u);
  copy->delete_item(subtype);
  EXPECT_EQ(copy->count(), 1u);
}

}  // namespace
}  // namespace torvex::platform::media_foundation
