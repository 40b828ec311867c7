#include "capture/mta_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/thread_end.h"
#include "core/src/base/thread.h"
#include "platform/sim/sim.h"
#include "platform/winrt/sim.h"

namespace torvex::capture {
namespace {

namespace simwinrt = platform::sim::winrt;
using platform::win32::hresult;

struct ThreadOutcome {
  std::expected<void, AbnormalEnd> result;
  simwinrt::ThreadCounters held;    // while the guard was held
  simwinrt::ThreadCounters at_end;  // when the body finished
};

// Runs `body` on a named thread, as a capture thread runs, and reports how
// that thread ended.
template <class F>
ThreadOutcome on_capture_thread(F body) {
  ThreadOutcome outcome;
  auto thread = base::spawn_named("torvex-test-capture", [&] {
    outcome.result = run_until_abnormal_end([&] { body(outcome); });
    outcome.at_end = simwinrt::thread_counters();
  });
  EXPECT_TRUE(thread);
  thread->join();
  return outcome;
}

class MtaGuard : public ::testing::Test {
 protected:
  platform::sim::ScopedReset reset_{simwinrt::reset};
  std::int64_t mta_before_ = simwinrt::outstanding_mta_usage();
  std::int64_t leaked_ = 0;  // cookies a test leaves behind on purpose
  void TearDown() override {
    EXPECT_EQ(simwinrt::outstanding_mta_usage(), mta_before_ + leaked_);
    EXPECT_EQ(simwinrt::outstanding_ro_initializations(), 0);
  }
};

TEST_F(MtaGuard, HeldGuardInitialisesTheThreadAndReleaseBalancesIt) {
  auto outcome = on_capture_thread([](ThreadOutcome& o) {
    auto guard = WinRtMtaGuard::acquire();
    o.held = simwinrt::thread_counters();
    EXPECT_GE(simwinrt::outstanding_mta_usage(), 1);
    guard.release();
    guard.release();  // a second release does nothing
  });
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.held.ro_depth, 1);
  EXPECT_EQ(outcome.held.mta_increments, 1u);
  EXPECT_EQ(outcome.at_end.ro_depth, 0);
  EXPECT_EQ(outcome.at_end.ro_uninitializes, 1u);
  EXPECT_EQ(outcome.at_end.mta_decrements, 1u);
}

TEST_F(MtaGuard, FailuresEndTheThreadAbnormallyWithTheirMessage) {
  struct Case {
    simwinrt::Point point;
    std::string message;
    std::uint64_t decrements;
  };
  const std::vector<Case> cases = {
      {simwinrt::Point::CoIncrementMtaUsage, "Failed to increment MTA usage", 0},
      // The cookie is given back before the thread ends.
      {simwinrt::Point::RoInitialize, "Failed to initialize WinRT", 1},
  };
  for (const auto& c : cases) {
    simwinrt::fail_at(c.point, hresult(0x80004005));
    bool ran_past = false;
    auto outcome = on_capture_thread([&](ThreadOutcome&) {
      auto guard = WinRtMtaGuard::acquire();
      ran_past = true;
    });
    simwinrt::clear(c.point);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, c.message);
    EXPECT_FALSE(ran_past);
    EXPECT_EQ(outcome.at_end.mta_decrements, c.decrements);
    EXPECT_EQ(outcome.at_end.ro_depth, 0);
  }
}

TEST_F(MtaGuard, FailedDecrementIsIgnoredAndUnwindingReleasesTheGuard) {
  simwinrt::fail_at(simwinrt::Point::CoDecrementMtaUsage, hresult(0x80004005));
  auto outcome = on_capture_thread([](ThreadOutcome&) { WinRtMtaGuard::acquire().release(); });
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.at_end.ro_depth, 0);
  simwinrt::clear(simwinrt::Point::CoDecrementMtaUsage);
  // The refused decrement left its cookie behind; the platform keeps it.
  leaked_ = 1;

  // A thread that ends abnormally while holding the guard still balances.
  outcome = on_capture_thread([](ThreadOutcome&) {
    auto guard = WinRtMtaGuard::acquire();
    end_thread_abnormally("frame handler gave up");
  });
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "frame handler gave up");
}

}  // namespace
}  // namespace torvex::capture
