#include "platform/dxgi/dxgi.h"

#include <gtest/gtest.h>

#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::platform::dxgi {
namespace {

namespace simdxgi = sim::dxgi;
using win32::hresult;

class Dxgi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nvidia = simdxgi::make_adapter(kVendorNvidia, 0x1a2b3);
    nvidia.monitors = {simdxgi::make_monitor(0x11, 1), simdxgi::make_monitor(0x12, 2, 1920)};
    auto intel = simdxgi::make_adapter(kVendorIntel, 0x44);
    intel.desc_failure = hresult(0x887A0005);
    simdxgi::set_adapters({nvidia, intel});
  }
  void TearDown() override { EXPECT_EQ(sim::win32::live_objects(), objects_); }
  sim::ScopedReset reset_{simdxgi::reset};
  std::int64_t objects_ = sim::win32::live_objects();
};

TEST_F(Dxgi, EnumerationEndsWithNotFoundAndDescriptionsFailPerAdapter) {
  auto factory = create_dxgi_factory1().value();
  auto first = factory->enum_adapters1(0).value();
  auto desc = first->get_desc1().value();
  EXPECT_EQ(desc.vendor_id, kVendorNvidia);
  EXPECT_EQ(desc.adapter_luid.value(), 0x1a2b3u);
  auto second = factory->enum_adapters1(1).value();
  EXPECT_EQ(second->get_desc1().error().code, hresult(0x887A0005));
  EXPECT_EQ(factory->enum_adapters1(2).error().code, win32::kDxgiErrorNotFound);

  auto output = first->enum_outputs(1).value();
  auto out_desc = output->get_desc().value();
  EXPECT_EQ(out_desc.monitor, 0x12u);
  EXPECT_EQ(out_desc.desktop_coordinates, (Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(out_desc.device_name, u"\\\\.\\DISPLAY2");
  EXPECT_TRUE(out_desc.attached_to_desktop);
  EXPECT_EQ(first->enum_outputs(2).error().code, win32::kDxgiErrorNotFound);
}

TEST_F(Dxgi, ScriptedFailuresAndEmptySuccesses) {
  simdxgi::fail_at(simdxgi::Point::CreateFactory, hresult(0x80004005));
  EXPECT_EQ(create_dxgi_factory1().error().code, hresult(0x80004005));
  simdxgi::fail_at(simdxgi::Point::CreateFactory, 0);
  auto empty = create_dxgi_factory1();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
  simdxgi::clear(simdxgi::Point::CreateFactory);

  auto factory = create_dxgi_factory1().value();
  simdxgi::fail_at(simdxgi::Point::EnumAdapters, hresult(0x887A0001));
  EXPECT_EQ(factory->enum_adapters1(0).error().code, hresult(0x887A0001));
  simdxgi::clear(simdxgi::Point::EnumAdapters);
  auto adapter = factory->enum_adapters1(0).value();
  EXPECT_EQ(adapter->query_adapter().value(), adapter);
  simdxgi::fail_at(simdxgi::Point::QueryOutput6, hresult(0x80004002));
  EXPECT_EQ(adapter->enum_outputs(0).value()->query_output6().error().code, hresult(0x80004002));
}

}  // namespace
}  // namespace torvex::platform::dxgi
