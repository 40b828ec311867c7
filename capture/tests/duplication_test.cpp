/*
 * Opens duplications on a simulated desktop of two adapters and three monitors, checking the
 * description, the search for the output and each way the open can fail. SetUp builds the desktop
 * and a capture device, then records the live object count, and TearDown expects that count again.
 * A test's opened duplication must therefore be gone by the time its body ends.
 */
#include "capture/duplication.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/device.h"
#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::capture {
namespace {

namespace simdxgi = platform::sim::dxgi;
namespace simd3d = platform::sim::d3d11;
namespace simwin = platform::sim::win32;
using platform::dxgi::Rotation;
using platform::win32::hresult;

// Two adapters: the capture device's with two monitors, and a second one
// driving a third monitor.
class DuplicationOpen : public ::testing::Test {
 protected:
  // Also called from the failure test's loop to rebuild the desktop between rows, so it has to
  // work on a fixture that already holds a device.
  void SetUp() override {
    auto first = simdxgi::make_adapter(0x10DE, 0x20);
    first.monitors = {simdxgi::make_monitor(0x1001, 1), simdxgi::make_monitor(0x1002, 2, 1920)};
    first.monitors[1].rotation = Rotation::Rotate90;
    // The rectangle is that of the turned monitor, 1080 wide and 1920 high: it starts at x = 1920,
    // right of the first monitor, and ends at x = 3000.
    first.monitors[1].desktop = {1920, 0, 1920 + 1080, 1920};
    first.monitors[1].refresh_rate = {144000, 1000};
    auto second = simdxgi::make_adapter(0x8086, 0x30);
    second.monitors = {simdxgi::make_monitor(0x2001, 3, -1920)};
    simdxgi::set_adapters({first, second});
    auto device = create_default_d3d11_device();
    ASSERT_TRUE(device);
    device_ = *device;
    // Taken after the device is stored, so the fixture's own device is part of the baseline.
    objects_ = simwin::live_objects();
  }
  void TearDown() override { EXPECT_EQ(simwin::live_objects(), objects_); }

  // An opened duplication lives only inside this call, so its references are dropped before the
  // next open or the count check.
  std::string outcome(platform::dxgi::Hmonitor monitor) {
    auto open = open_output_duplication(device_.device, device_.context, monitor);
    return open ? "ok" : open.error().display();
  }

  // Declared before device_, and members are destroyed in reverse order, so the device is released
  // before reset_ goes.
  platform::sim::ScopedReset reset_{simdxgi::reset, simd3d::reset, simwin::reset};
  CaptureDevice device_;
  std::int64_t objects_ = 0;
};

TEST_F(DuplicationOpen, FindsTheMonitorsOutputAndDescribesTheDuplication) {
  auto open = open_output_duplication(device_.device, device_.context, 0x1002);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->device, device_.device);
  EXPECT_EQ(open->context, device_.context);
  EXPECT_EQ(open->adapter->luid().low_part, 0x20u);
  // The second monitor is requested, so a search that simply took the first output would fail
  // here.
  EXPECT_EQ(open->output->get_desc()->monitor, 0x1002u);
  EXPECT_EQ(open->output->get_desc()->device_name, u"\\\\.\\DISPLAY2");
  // The mode is the monitor's unrotated one.
  EXPECT_EQ(open->desc.mode_desc.width, 1920u);
  EXPECT_EQ(open->desc.mode_desc.height, 1080u);
  EXPECT_EQ(open->desc.mode_desc.refresh_rate, (platform::dxgi::Rational{144000, 1000}));
  EXPECT_EQ(open->desc.mode_desc.format, 87u);
  EXPECT_EQ(open->desc.rotation, Rotation::Rotate90);
  EXPECT_FALSE(open->frame_acquired);
}

TEST_F(DuplicationOpen, MonitorOnAnotherAdapterIsNotFound) {
  // 0x2001 exists but hangs on the second adapter, while 0x9999 exists nowhere. Both give the same
  // error because only the device's own adapter is searched.
  EXPECT_EQ(outcome(0x2001), "Failed to find DXGI output for the specified monitor");
  EXPECT_EQ(outcome(0x9999), "Failed to find DXGI output for the specified monitor");
}

TEST_F(DuplicationOpen, OpeningTwiceSucceedsAlthoughTheSecondAwarenessCallIsRefused) {
  EXPECT_EQ(outcome(0x1001), "ok");
  EXPECT_EQ(outcome(0x1001), "ok");
  // Two calls show that the second open asks for the awareness again and goes on after the
  // refusal, rather than skipping the request.
  EXPECT_EQ(simwin::dpi_awareness_calls(), 2u);
  EXPECT_EQ(simwin::dpi_awareness(), platform::win32::DpiAwarenessContext::PerMonitorAwareV2);
}

TEST_F(DuplicationOpen, EveryFailingStepIsAWindowsErrorAndReleasesWhatItHad) {
  struct Case {
    const char* name;
    void (*fail)(platform::win32::Hresult);
    platform::win32::Hresult code;
    std::string text;
  };
  // Rows with code 0 make the call succeed without an object; the expected text is then the bare
  // code, with no system message before it.
  const std::vector<Case> cases = {
      {"IDXGIDevice4 query", [](auto c) { simd3d::fail_at(simd3d::Point::QueryDxgiDevice, c); },
       hresult(0x80004002), "Windows API error: No such interface supported (0x80004002)"},
      {"IDXGIDevice4 query without object",
       [](auto c) { simd3d::fail_at(simd3d::Point::QueryDxgiDevice, c); }, 0,
       "Windows API error: 0x00000000"},
      {"GetAdapter", [](auto c) { simdxgi::fail_at(simdxgi::Point::GetAdapter, c); },
       hresult(0x80004005), "Windows API error: Unspecified error (0x80004005)"},
      {"output GetDesc", [](auto c) { simdxgi::fail_at(simdxgi::Point::OutputDesc, c); },
       hresult(0x80004005), "Windows API error: Unspecified error (0x80004005)"},
      {"IDXGIOutput6 query", [](auto c) { simdxgi::fail_at(simdxgi::Point::QueryOutput6, c); },
       hresult(0x80004002), "Windows API error: No such interface supported (0x80004002)"},
      {"DPI awareness refused otherwise", [](auto c) { simwin::fail_dpi_awareness(c); },
       hresult(0x80070057), "Windows API error: The parameter is incorrect. (0x80070057)"},
      {"DuplicateOutput", [](auto c) { simdxgi::fail_at(simdxgi::Point::DuplicateOutput, c); },
       hresult(0x887A0022),
       "Windows API error: The resource or request is not currently available. (0x887A0022)"},
      {"DuplicateOutput without object",
       [](auto c) { simdxgi::fail_at(simdxgi::Point::DuplicateOutput, c); }, 0,
       "Windows API error: 0x00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail(c.code);
    // 0x1001 is the first output on the adapter, so the search succeeds at index 0 unless the
    // row's fault stops it earlier.
    auto open = open_output_duplication(device_.device, device_.context, 0x1001);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().display(), c.text);
    // Checked while the failed result is still in scope, so whatever the steps before the fault
    // obtained must already have been released by the return.
    EXPECT_EQ(simwin::live_objects(), objects_);
    simdxgi::reset();
    // Installs the adapters again and replaces the device and the baseline count, so the next row
    // does not depend on what this one left.
    SetUp();
    simd3d::reset();
    simwin::reset();
  }
}

}  // namespace
}  // namespace torvex::capture
