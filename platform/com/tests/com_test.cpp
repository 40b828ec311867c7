// The COM apartment stand-in: results per apartment kind, scripted failures
// by thread name or for the next calls, and the counters that show whether
// every initialisation was undone.
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/sim/sim.h"

namespace torvex::platform::com {
namespace {

void run_named(const std::string& name, const std::function<void()>& body) {
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  worker.join();
}

TEST(Com, ResultsPerApartmentAndBalance) {
  sim::ScopedReset reset{sim::com::reset};
  run_named("torvex-com-test", [] {
    EXPECT_EQ(co_initialize_ex(kCoinitMultithreaded), win32::kSOk);
    EXPECT_EQ(co_initialize_ex(kCoinitMultithreaded), kSFalse);
    auto other = co_initialize_ex(kCoinitApartmentThreaded | kCoinitDisableOle1Dde);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, win32::kRpcEChangedMode);
    EXPECT_EQ(sim::com::depth(), 2);
    co_uninitialize();
    EXPECT_EQ(sim::com::depth(), 1);
  });
  // The thread ended with one initialisation left: it stays counted.
  EXPECT_EQ(sim::com::unmatched("torvex-com-test"), 1);
  EXPECT_EQ(sim::com::unmatched_total(), 1);
  EXPECT_EQ(sim::com::depth(), 0);

  run_named("torvex-balanced", [] {
    ASSERT_TRUE(co_initialize_ex(kCoinitApartmentThreaded));
    co_uninitialize();
    co_uninitialize();  // one too many
    // After the last undo the thread may join the other kind.
    ASSERT_TRUE(co_initialize_ex(kCoinitMultithreaded));
    co_uninitialize();
  });
  EXPECT_EQ(sim::com::unmatched("torvex-balanced"), 0);
  EXPECT_EQ(sim::com::stray_uninitializations(), 1u);
}

TEST(Com, FailsOnTheNamedThreadOnly) {
  sim::ScopedReset reset{sim::com::reset};
  // Names are compared as the OS keeps them: the first 15 bytes.
  sim::com::fail_on_thread("torvex-segment-worker", win32::kEOutOfMemory);
  run_named("torvex-segment-worker", [] {
    auto r = co_initialize_ex(kCoinitMultithreaded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, win32::kEOutOfMemory);
    EXPECT_EQ(sim::com::depth(), 0);
  });
  run_named("torvex-audio", [] {
    EXPECT_TRUE(co_initialize_ex(kCoinitMultithreaded));
    co_uninitialize();
  });
  EXPECT_EQ(sim::com::unmatched_total(), 0);
}

TEST(Com, NextCallsFailThenPass) {
  sim::ScopedReset reset{sim::com::reset};
  sim::com::fail_next(win32::kEFail, 2);
  std::vector<bool> passed;
  for (int i = 0; i < 3; ++i) {
    auto r = co_initialize_ex(kCoinitMultithreaded);
    passed.push_back(r.has_value());
    if (r) co_uninitialize();
  }
  EXPECT_EQ(passed, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(sim::com::unmatched_total(), 0);
}

}  // namespace
}  // namespace torvex::platform::com
