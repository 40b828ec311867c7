/*
 * Tests a lock that owns a value and refuses further access once a holder has left by an
 * exception. They cover both ways in, a guard from lock() and a callback passed to with(), and
 * expect the same error text from each: the lock's name followed by a fixed ending. Normal exits,
 * and holds taken while some other exception unwinds, must leave the lock usable.
 */
#include "core/src/base/poison_lock.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

TEST(PoisonLock, HolderThatThrowsPoisonsEveryLaterLock) {
  PoisonLock<std::vector<int>> queue("cloud sync queue", {});
  try {
    auto guard = queue.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->push_back(1);
    // The guard is still alive here, so unwinding destroys it with the exception in flight.
    throw std::runtime_error("upload failed halfway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(queue.is_poisoned());
  // Two attempts show that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = queue.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "cloud sync queue lock poisoned");
  }
  // Another thread sees the same, and the lock was released for it.
  std::string seen;
  std::thread([&] { seen = queue.lock().error(); }).join();
  EXPECT_EQ(seen, "cloud sync queue lock poisoned");
}

TEST(PoisonLock, HolderThatReturnsNormallyLeavesItHealthy) {
  PoisonLock<int> counter("hotkey state", 0);
  for (int i = 0; i < 3; ++i) {
    auto guard = counter.lock();
    ASSERT_TRUE(guard.has_value());
    ++**guard;
  }
  EXPECT_FALSE(counter.is_poisoned());
  // The first star opens the expected, the second reaches the value through the guard.
  EXPECT_EQ(**counter.lock(), 3);
}

// Locking from a destructor that runs while another exception unwinds is an
// ordinary, successful hold: only a holder's own failure may poison.
TEST(PoisonLock, LockTakenDuringUnrelatedUnwindingIsNotPoisoned) {
  PoisonLock<int> state("library connection", 0);
  struct Cleanup {
    PoisonLock<int>* lock;
    ~Cleanup() {
      auto guard = lock->lock();
      if (guard) {
        **guard = 7;
      }
    }
  };
  try {
    // The throw below destroys this object, so its guard is both created and released during
    // unwinding. Testing merely for an exception in flight would wrongly poison the lock.
    Cleanup cleanup{&state};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());
  EXPECT_EQ(**state.lock(), 7);
}

TEST(PoisonLock, WithReturnsTheResultOrThePoisonedText) {
  PoisonLock<std::string> state("recorder state", "idle");

  auto length = state.with([](std::string& s) { return s.size(); });
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 4u);

  auto set = state.with([](std::string& s) { s = "recording"; });
  EXPECT_TRUE(set.has_value());

  auto failed = state.with([](std::string& s) -> int {
    s = "half";
    throw std::logic_error("broke off");
  });
  // The exception thrown in the callback arrives as an error value and does not leave with().
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "recorder state lock poisoned");

  auto after = state.with([](std::string& s) { return s; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "recorder state lock poisoned");
}

}  // namespace
}  // namespace torvex::base
