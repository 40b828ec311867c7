/*
 * Checks that manual time wakes sleepers and timed waits exactly when it should, and that the real
 * and default clocks behave as their callers expect. The threaded tests share one order: start the
 * thread, wait until it is registered on the clock, then advance or notify. Without the middle
 * step the thread could compute its deadline from the already advanced time and never be woken.
 */
#include "platform/clock/clock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvex::platform::clock {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperOf180SecondsWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_for(180s);
    woke = true;
  });
  // sleep_for() adds the delay to the current reading, so time may move only after the sleeper has
  // registered.
  clock.wait_for_waiters(1);

  clock.advance(179s);
  // advance() returns once the sleeper has looked at the new time; it is not
  // due, so it is still waiting.
  EXPECT_EQ(clock.waiter_count(), 1u);
  EXPECT_FALSE(woke);

  // 179 s + 1 s reaches the 180 s deadline exactly, and a deadline that is just reached counts as
  // due.
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClock, AdvanceWakesExactlyTheWaitersThatAreDue) {
  struct Case {
    std::chrono::nanoseconds delay;
    std::chrono::nanoseconds due_after;  // total advance at which it must be done
  };
  // Time moves in steps to totals of 1 s, 60 s and 180 s, so a delay is seen as done at the first
  // total that covers it: 250 ms at 1 s, 30 s at 60 s.
  const std::vector<Case> cases = {{250ms, 1s}, {1s, 1s}, {30s, 60s}, {180s, 180s}};

  ManualClock clock;
  std::vector<std::thread> sleepers;
  std::vector<std::unique_ptr<std::atomic<bool>>> done;
  for (const Case& c : cases) {
    // Each flag has its own allocation, so the pointer given to a thread stays valid while the
    // vector grows.
    done.push_back(std::make_unique<std::atomic<bool>>(false));
    sleepers.emplace_back([&clock, delay = c.delay, flag = done.back().get()] {
      clock.sleep_for(delay);
      *flag = true;
    });
  }
  clock.wait_for_waiters(cases.size());

  std::chrono::nanoseconds total{0};
  for (auto step : {1s, 59s, 120s}) {
    clock.advance(step);
    total += step;
    std::size_t still_waiting = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].due_after <= total) {
        // A case that was due in an earlier step is already joined, and joining it twice would
        // throw.
        if (sleepers[i].joinable()) {
          sleepers[i].join();
        }
        EXPECT_TRUE(*done[i]) << "case " << i << " at " << total.count();
      } else {
        ++still_waiting;
        EXPECT_FALSE(*done[i]) << "case " << i << " at " << total.count();
      }
    }
    // The expected counts after the three steps are 2, 1 and 0.
    EXPECT_EQ(clock.waiter_count(), still_waiting) << "at " << total.count();
  }
}

TEST(ManualClock, TimedWaitEndsByNotificationOrByDeadline) {
  ManualClock clock;
  const SteadyTime start = clock.now_steady();
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;

  std::atomic<int> result{-1};
  std::thread notified([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_for(lock, cv, 10s, [&] { return ready; }) ? 1 : 0;
  });
  clock.wait_for_waiters(1);
  {
    // Setting ready under the waiter's mutex keeps the change from falling between its predicate
    // check and its wait.
    std::lock_guard lock(mutex);
    ready = true;
  }
  cv.notify_all();
  notified.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.now_steady(), start) << "a notification must not move time";

  // No other thread is running here, as the first waiter has been joined, so this write needs no
  // lock.
  ready = false;
  std::thread timed_out([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_for(lock, cv, 10s, [&] { return ready; }) ? 1 : 0;
  });
  clock.wait_for_waiters(1);
  clock.advance(10s);
  timed_out.join();
  EXPECT_EQ(result, 0);
}

TEST(ManualClock, RepeatedAdvancesNeverLoseAWakeUp) {
  // Each round races the advance against the sleeper reaching its wait; a
  // lost notification would hang this test.
  ManualClock clock;
  for (int round = 0; round < 500; ++round) {
    std::thread sleeper([&] { clock.sleep_for(1ms); });
    clock.wait_for_waiters(1);
    clock.advance(1ms);
    sleeper.join();
  }
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(ManualClock, SetSystemMovesOnlyWallTimeAndAdvanceMovesBoth) {
  const SystemTime start{std::chrono::seconds(1'700'000'000)};
  ManualClock clock(start);
  const SteadyTime steady = clock.now_steady();
  EXPECT_EQ(clock.now_system(), start);

  clock.set_system(start - 1h);
  EXPECT_EQ(clock.now_system(), start - 1h);
  EXPECT_EQ(clock.now_steady(), steady);

  clock.advance(250ms);
  EXPECT_EQ(clock.now_system(), start - 1h + 250ms);
  EXPECT_EQ(clock.now_steady(), steady + 250ms);
}

TEST(RealClock, WaitReturnsAtOnceWhenSatisfiedOrAlreadyDue) {
  RealClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  const SteadyTime before = clock.now_steady();
  EXPECT_TRUE(clock.wait_until(lock, cv, before + 1h, [] { return true; }));
  // The deadline has already passed and the predicate is false, so the result is false without a
  // wait.
  EXPECT_FALSE(clock.wait_until(lock, cv, before - 1s, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_LT(clock.now_steady() - before, 1min);
}

TEST(DefaultClock, InstalledClockIsUsedUntilReset) {
  auto manual = std::make_shared<ManualClock>();
  set_default_clock(manual);
  EXPECT_EQ(default_clock(), manual);

  // This also keeps the manual clock from staying installed for later tests in the same process.
  set_default_clock(nullptr);
  EXPECT_NE(dynamic_cast<RealClock*>(default_clock().get()), nullptr);
}

}  // namespace
}  // namespace torvex::platform::clock
