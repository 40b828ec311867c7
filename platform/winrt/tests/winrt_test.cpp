/*
 * Checks that apartment calls balance per thread and over the process, and that a scripted
 * RoInitialize failure leaves the depth alone. The counting part runs on a fresh thread, whose
 * counters start at zero, and the totals are compared after it has joined.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/winrt/apartment.h"
#include "platform/winrt/sim.h"

namespace torvex::platform::winrt {
namespace {

namespace simwinrt = sim::winrt;
using win32::hresult;

TEST(Apartment, CountersArePerThreadAndBalance) {
  sim::ScopedReset reset{simwinrt::reset};
  // The reset keeps outstanding cookies, so the later check compares with this value instead of
  // zero.
  std::int64_t mta_before = simwinrt::outstanding_mta_usage();
  std::thread([] {
    auto cookie = co_increment_mta_usage().value();
    ASSERT_TRUE(ro_initialize(RoInitType::MultiThreaded));
    ASSERT_TRUE(ro_initialize(RoInitType::MultiThreaded));
    // Another apartment type on the same thread is refused.
    EXPECT_EQ(ro_initialize(RoInitType::SingleThreaded).error().code, win32::kRpcEChangedMode);
    // A nested thread sees depth 0 while its parent is at 2, which shows the counters are not
    // shared.
    std::thread([] { EXPECT_EQ(simwinrt::thread_counters().ro_depth, 0); }).join();
    EXPECT_EQ(simwinrt::thread_counters().ro_depth, 2);
    ro_uninitialize();
    ro_uninitialize();
    ro_uninitialize();  // one too many is ignored
    EXPECT_TRUE(co_decrement_mta_usage(cookie));
    EXPECT_EQ(co_decrement_mta_usage(cookie).error().code, win32::kEInvalidArg);
    auto counters = simwinrt::thread_counters();
    // The refused SingleThreaded call and the surplus uninitialise are not counted, so both totals
    // stay at 2.
    EXPECT_EQ(counters.ro_initializes, 2u);
    EXPECT_EQ(counters.ro_uninitializes, 2u);
    EXPECT_EQ(counters.mta_increments, 1u);
    EXPECT_EQ(counters.mta_decrements, 1u);
  }).join();
  EXPECT_EQ(simwinrt::outstanding_mta_usage(), mta_before);
  EXPECT_EQ(simwinrt::outstanding_ro_initializations(), 0);

  simwinrt::fail_at(simwinrt::Point::RoInitialize, hresult(0x80004005));
  EXPECT_EQ(ro_initialize(RoInitType::MultiThreaded).error().code, hresult(0x80004005));
  EXPECT_EQ(simwinrt::thread_counters().ro_depth, 0);
}

}  // namespace
}  // namespace torvex::platform::winrt
