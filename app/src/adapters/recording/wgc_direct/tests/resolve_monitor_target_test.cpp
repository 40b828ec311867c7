/*
 * Checks how a capture source id becomes a handle with a capture item, running
 * resolve_monitor_target against a simulated Windows. The fixture installs two simulated monitors,
 * a table walks ids through success and through the exact error texts, and the later tests make
 * one platform call fail at a time. Injected failures are cleared between steps, so that each step
 * sees just its own.
 */
#include <gtest/gtest.h>

#include "app/src/adapters/recording/capture/item.h"
#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace sim = platform::sim;
namespace win32 = platform::win32;
using capture::testing::kGame;

class ResolveMonitorTargetTest : public capture::testing::SimWorld {
 protected:
  void SetUp() override {
    SimWorld::SetUp();
    // Two monitors, listed in an order that differs from their numbers.
    auto adapter = sim::dxgi::make_adapter(0x8086, 1);
    adapter.monitors.push_back(sim::dxgi::make_monitor(0x2002, 2, 1920));
    adapter.monitors.push_back(sim::dxgi::make_monitor(0x1001, 1, 0));
    sim::dxgi::set_adapters({adapter});
  }
};

TEST_F(ResolveMonitorTargetTest, SourceIdsResolveOrGiveTheirTexts) {
  struct Case {
    std::string id;
    // Empty means the id must fail; the loop picks its branch by this field alone.
    std::optional<std::uintptr_t> handle;
    // Rows that expect a handle leave kind and display at their defaults, because the success
    // branch reads neither.
    RecordingError::Kind kind = RecordingError::Kind::Adapter;
    std::string display;
  };
  using K = RecordingError::Kind;
  // Parsing and lookup fail with different kinds. Text that is no number, or 18446744073709551616,
  // which is 2^64 and so one past the largest 64-bit value, gives InvalidConfig. A number that
  // parses but finds nothing, such as 0, or 9 with two monitors present, gives Adapter. A leading
  // plus sign is accepted in the decimal and the hexadecimal form.
  const std::vector<Case> cases = {
      {"wgc://monitor/1", 0x2002},
      {"wgc://monitor/2", 0x1001},
      {"wgc://monitor/+2", 0x1001},
      {"wgc://monitor/",
       {},
       K::InvalidConfig,
       "invalid recording config: cannot parse integer from empty string"},
      {"wgc://monitor/+",
       {},
       K::InvalidConfig,
       "invalid recording config: invalid digit found in string"},
      {"wgc://monitor/1x",
       {},
       K::InvalidConfig,
       "invalid recording config: invalid digit found in string"},
      {"wgc://monitor/18446744073709551616",
       {},
       K::InvalidConfig,
       "invalid recording config: number too large to fit in target type"},
      {"wgc://monitor/0",
       {},
       K::Adapter,
       "adapter failure: The monitor index must be greater than zero."},
      {"wgc://monitor/9", {}, K::Adapter, "adapter failure: Failed to find the specified monitor."},
      {"wgc://window/0x1A2b", kGame},
      {"wgc://window/0x+1a2b", kGame},
      {"wgc://window/0xzz",
       {},
       K::InvalidConfig,
       "invalid recording config: invalid digit found in string"},
      {"wgc://window/0x",
       {},
       K::InvalidConfig,
       "invalid recording config: cannot parse integer from empty string"},
      {"wgc://window/0x10000000000000000",
       {},
       K::InvalidConfig,
       "invalid recording config: number too large to fit in target type"},
      {"wgc://window/0xbeef",
       {},
       K::Adapter,
       "adapter failure: " + win32::Error{win32::kEInvalidArg}.text()},
      {"screen://1", {}, K::SourceNotFound, "capture source not found: screen://1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto target = resolve_monitor_target(c.id);
    if (c.handle) {
      // ASSERT rather than EXPECT, since the following lines dereference target and then its item.
      ASSERT_TRUE(target) << target.error().display();
      EXPECT_EQ(target->handle, *c.handle);
      ASSERT_NE(target->item, nullptr);
      EXPECT_EQ(target->item->source(), *c.handle);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().kind, c.kind);
      EXPECT_EQ(target.error().display(), c.display);
    }
  }
}

TEST_F(ResolveMonitorTargetTest, PlatformFailuresGiveTheSystemText) {
  sim::win32::fail_enum_display_monitors(win32::kEFail);
  auto listed = resolve_monitor_target("wgc://monitor/1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "adapter failure: A Windows API call failed: " + win32::Error{win32::kEFail}.text());
  sim::win32::fail_enum_display_monitors(std::nullopt);

  sim::wgc::fail_at(sim::wgc::Point::ActivationFactory, win32::kENoInterface);
  auto factory = resolve_monitor_target("wgc://monitor/1");
  ASSERT_FALSE(factory);
  // Compares the bare text instead of display(), so the kind's prefix plays no part here.
  EXPECT_EQ(factory.error().text, win32::Error{win32::kENoInterface}.text());
  sim::wgc::clear(sim::wgc::Point::ActivationFactory);

  sim::wgc::fail_at(sim::wgc::Point::CreateForMonitor, 0);  // success without an item
  EXPECT_FALSE(resolve_monitor_target("wgc://monitor/1"));
  sim::wgc::clear(sim::wgc::Point::CreateForMonitor);

  sim::wgc::fail_at(sim::wgc::Point::ItemSize, win32::kEFail);
  EXPECT_FALSE(resolve_monitor_target("wgc://monitor/1"));
}

TEST_F(ResolveMonitorTargetTest, MonitorDeviceNames) {
  EXPECT_EQ(capture::monitor_device_name(0x1001), "\\\\.\\DISPLAY1");
  // 0xD800 is a high surrogate with no low surrogate after it, so the name is not valid UTF-16 and
  // its conversion has to fail.
  sim::win32::set_monitor_device_name(0x1001, std::u16string(u"\\\\.\\DISPLAY") + char16_t(0xD800));
  auto invalid = capture::monitor_device_name(0x1001);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, capture::CaptureMonitorError::Kind::StringConversion);
  EXPECT_TRUE(invalid.error().display().starts_with("Failed to convert a Windows string: "));
  // A failed name leaves the display number out but still resolves.
  EXPECT_TRUE(resolve_monitor_target("wgc://monitor/2"));

  // A failing query is a separate path from a name that cannot be converted: it displays a fixed
  // sentence with no system text after it.
  sim::win32::fail_get_monitor_info(win32::kEFail);
  auto info = capture::monitor_device_name(0x1001);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().display(), "Failed to get monitor information.");
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
