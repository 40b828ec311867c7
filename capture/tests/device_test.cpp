/*
 * Exercises device creation, the NVIDIA adapter search and the WinRT device wrapper against a
 * simulated platform. Each test installs a list of fake adapters, some inject failures at named
 * points, and the results are compared by adapter LUID, device id, error text or error code. The
 * fixture compares the count of live platform objects before and after each test, so a leaked
 * reference fails the test that caused it.
 */
#include "capture/device.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"
#include "platform/winrt/sim.h"

namespace torvex::capture {
namespace {

namespace simdxgi = platform::sim::dxgi;
namespace simd3d = platform::sim::d3d11;
namespace simwinrt = platform::sim::winrt;
using platform::win32::hresult;

constexpr std::uint32_t NV = 0x10DE, INTEL = 0x8086, AMD = 0x1002;

class CaptureDeviceTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so reset_ is constructed before objects_ reads
  // the live count. TearDown runs after the test body's locals are gone but before reset_ is
  // destroyed.
  platform::sim::ScopedReset reset_{simdxgi::reset, simd3d::reset, simwinrt::reset};
  std::int64_t objects_ = platform::sim::win32::live_objects();
  void TearDown() override { EXPECT_EQ(platform::sim::win32::live_objects(), objects_); }
};

simdxgi::Adapter adapter(std::uint32_t vendor, std::uint32_t luid) {
  return simdxgi::make_adapter(vendor, luid);
}

TEST_F(CaptureDeviceTest, AdapterChoice) {
  struct Case {
    const char* name;
    std::vector<simdxgi::Adapter> adapters;
    std::uint8_t native_nvenc;
    std::string outcome;  // LUID low part of the device's adapter, or the error text
  };
  // Describes a normal NVIDIA adapter whose device cannot be created. With flag 1 the choice has
  // to fall back to the adapter at index 0, giving "0x10" instead of an error.
  auto failing_nvidia = adapter(NV, 0x20);
  failing_nvidia.device_failure = hresult(0x887A0004);
  // This adapter can be opened, but its best level is below the 11_1 that successful cases must
  // report, so both flag values are expected to end in the feature level text.
  auto nvidia_10_1 = adapter(NV, 0x20);
  nvidia_10_1.best_feature_level = 0xA100;
  const std::string level_text =
      "Failed to create DirectX device with the recommended feature levels";
  // Only flag 1 looks for NVIDIA. With Intel 0x10 at index 0 and NVIDIA 0x20 at index 1, flag 1
  // picks 0x20 while flags 0 and 2 stay with 0x10.
  const std::vector<Case> cases = {
      {"flag 1 without nvidia", {adapter(INTEL, 0x10), adapter(AMD, 0x11)}, 1, "0x10"},
      {"flag 1 with a failing nvidia device", {adapter(INTEL, 0x10), failing_nvidia}, 1, "0x10"},
      {"two nvidia adapters: the lowest index",
       {adapter(INTEL, 0x10), adapter(NV, 0x20), adapter(NV, 0x30)},
       1,
       "0x20"},
      {"flag 0 keeps the default adapter", {adapter(INTEL, 0x10), adapter(NV, 0x20)}, 0, "0x10"},
      {"flag 2 is not native nvenc", {adapter(INTEL, 0x10), adapter(NV, 0x20)}, 2, "0x10"},
      {"best level 10_1 on both paths", {nvidia_10_1}, 1, level_text},
      {"best level 10_1, default path", {nvidia_10_1}, 0, level_text},
      {"no adapter at all",
       {},
       1,
       "Windows API Error: The requested functionality is not supported by the device or the "
       "driver. (0x887A0004)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simdxgi::set_adapters(c.adapters);
    auto device = create_capture_device(c.native_nvenc);
    // Success and failure are folded into one string so that a single comparison covers both: a
    // LUID low part of 0x20 becomes "0x20", an error becomes its display text.
    std::string outcome = device ? fmt::format("0x{:x}", device->device->adapter()->luid().low_part)
                                 : device.error().display();
    EXPECT_EQ(outcome, c.outcome);
    if (device) {
      EXPECT_EQ(device->device->feature_level(), platform::d3d11::FeatureLevel::Level11_1);
      // The context must belong to the very device returned beside it, not merely to one on the
      // same adapter.
      EXPECT_EQ(device->context->device(), device->device);
    }
  }
}

TEST_F(CaptureDeviceTest, DefaultPathErrorIsTheOneReturned) {
  simdxgi::set_adapters({adapter(NV, 0x20)});
  // The injected code has to come back as the error text although flag 1 is set and an NVIDIA
  // adapter is present.
  simd3d::fail_at(simd3d::Point::CreateDevice, hresult(0x80070057));
  auto device = create_capture_device(1);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().display(),
            "Windows API Error: The parameter is incorrect. (0x80070057)");
}

TEST_F(CaptureDeviceTest, NvidiaSearchSkipsBrokenDescriptionsAndStopsAtFailures) {
  // It matches by vendor but cannot be described, so the search must pass over 0x20 and go on to
  // 0x30 instead of giving up.
  auto broken = adapter(NV, 0x20);
  broken.desc_failure = hresult(0x80004005);
  simdxgi::set_adapters({adapter(INTEL, 0x10), broken, adapter(NV, 0x30)});
  auto found = find_nvidia_adapter();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->luid().low_part, 0x30u);
  found.reset();

  struct Fault {
    simdxgi::Point point;
    platform::win32::Hresult code;
  };
  // The adapter list from above stays installed and still holds a usable NVIDIA adapter at 0x30,
  // so an empty result can only come from the injected fault. Code 0 stands for a call that
  // succeeds without delivering an object, which must also end the search.
  for (auto fault : {Fault{simdxgi::Point::CreateFactory, hresult(0x80004005)},
                     Fault{simdxgi::Point::CreateFactory, 0},
                     Fault{simdxgi::Point::EnumAdapters, hresult(0x887A0002)},
                     Fault{simdxgi::Point::EnumAdapters, 0},
                     Fault{simdxgi::Point::QueryAdapter, hresult(0x80004002)}}) {
    simdxgi::fail_at(fault.point, fault.code);
    EXPECT_FALSE(find_nvidia_adapter()) << int(fault.point) << " " << fault.code;
    // Cleared before the next round so that each fault is tested alone.
    simdxgi::clear(fault.point);
  }
}

TEST_F(CaptureDeviceTest, WinRtDeviceWrapsTheSameDevice) {
  simdxgi::set_adapters({adapter(NV, 0x20)});
  auto device = create_default_d3d11_device();
  ASSERT_TRUE(device);
  auto wrapped = create_direct3d_device(*device->device);
  ASSERT_TRUE(wrapped);
  // Ids are compared because the wrapper is reached through its DXGI interface, a different type
  // from the D3D11 device it must still refer to.
  EXPECT_EQ((*wrapped)->dxgi_device()->device_id(), device->device->id());
}

TEST_F(CaptureDeviceTest, WinRtDeviceFailuresComeBackAsPlatformErrors) {
  simdxgi::set_adapters({adapter(NV, 0x20)});
  auto device = create_default_d3d11_device();
  ASSERT_TRUE(device);
  struct Case {
    // Plain function pointers are enough here, since the lambdas in the table capture nothing.
    void (*fail)(platform::win32::Hresult);
    void (*clear)();
    platform::win32::Hresult code;
  };
  // Three steps of the wrapping are covered, each once with a failing code and once with 0, the
  // success without an object.
  const std::vector<Case> cases = {
      {[](auto c) { simd3d::fail_at(simd3d::Point::QueryDxgiDevice, c); },
       [] { simd3d::clear(simd3d::Point::QueryDxgiDevice); }, hresult(0x80004002)},
      {[](auto c) { simd3d::fail_at(simd3d::Point::QueryDxgiDevice, c); },
       [] { simd3d::clear(simd3d::Point::QueryDxgiDevice); }, 0},
      {[](auto c) { simwinrt::fail_at(simwinrt::Point::CreateDirect3DDevice, c); },
       [] { simwinrt::clear(simwinrt::Point::CreateDirect3DDevice); }, hresult(0x80004005)},
      {[](auto c) { simwinrt::fail_at(simwinrt::Point::CreateDirect3DDevice, c); },
       [] { simwinrt::clear(simwinrt::Point::CreateDirect3DDevice); }, 0},
      {[](auto c) { simwinrt::fail_at(simwinrt::Point::QueryDirect3DDevice, c); },
       [] { simwinrt::clear(simwinrt::Point::QueryDirect3DDevice); }, hresult(0x80004002)},
      {[](auto c) { simwinrt::fail_at(simwinrt::Point::QueryDirect3DDevice, c); },
       [] { simwinrt::clear(simwinrt::Point::QueryDirect3DDevice); }, 0},
  };
  // Counted after the device exists, because that device stays alive through the loop; only
  // objects made by the wrapping call itself may change the number.
  std::int64_t with_device = platform::sim::win32::live_objects();
  for (const auto& c : cases) {
    c.fail(c.code);
    auto wrapped = create_direct3d_device(*device->device);
    ASSERT_FALSE(wrapped);
    // The platform code must arrive unchanged, so the rows with code 0 expect an error that
    // carries 0.
    EXPECT_EQ(wrapped.error().code, c.code);
    EXPECT_EQ(platform::sim::win32::live_objects(), with_device) << "intermediates released";
    c.clear();
  }
}

}  // namespace
}  // namespace torvex::capture
