/*
 * Tests named threads, detached threads and per-thread identity against the real operating system,
 * with thread creation failures injected through the simulation hooks. Thread bodies record what
 * they see in locals of the test, which are read after a join or after the wait for detached
 * threads. The identity tests rely on running on the main thread and on counters and names that
 * outlive a single test.
 */
#include "core/src/base/thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/sim/sim.h"
#include "platform/sim/threads.h"

namespace torvex::base {
namespace {

namespace sim = platform::sim;

// Reads the name the kernel holds for the calling thread, so it must run on the thread being
// examined. The kernel's thread id selects the entry under /proc.
std::string own_comm() {
  std::ifstream file("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  std::string line;
  std::getline(file, line);
  return line;
}

TEST(NamedThread, OsNameIsCutTo15BytesAndTheFullNameIsKept) {
  struct Case {
    std::string full;
    std::string os;
  };
  const std::vector<Case> cases = {
      {"torvex-audio-system-communications", "torvex-audio-sy"},
      {"torvex-x", "torvex-x"},
      {"torvex-15-bytes", "torvex-15-bytes"},
      // The 15th byte would split a two-byte character; the cut backs off.
      {"torvex-a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "torvex-a\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string comm;
    std::string full;
    auto thread = spawn_named(c.full, [&] {
      comm = own_comm();
      full = std::string(current_thread_name());
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ(thread->name(), c.full);
    // Joining first makes the thread's writes to comm and full visible here; reading them earlier
    // would be a data race.
    thread->join();
    EXPECT_EQ(comm, c.os);
    EXPECT_EQ(full, c.full);
  }
}

TEST(NamedThread, RequestedStackSizeIsHonoured) {
  constexpr std::size_t kEightMiB = 8u << 20;
  std::size_t stack = 0;
  auto thread = spawn_named(
      "torvex-context",
      [&] {
        pthread_attr_t attr;
        // A failed ASSERT returns only from this lambda. The stack size then stays 0 and the final
        // check fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      kEightMiB);
  ASSERT_TRUE(thread.has_value()) << thread.error();
  thread->join();
  EXPECT_GE(stack, kEightMiB);
}

TEST(NamedThread, CreationFailuresComeBackAsErrors) {
  sim::ScopedReset reset{sim::threads::reset};
  bool ran = false;

  sim::threads::fail_spawn(EAGAIN);
  auto refused = spawn_named("torvex-x", [&] { ran = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "failed to spawn thread torvex-x: Resource temporarily unavailable");

  // Clears the injected failure, so the next spawn gets as far as setting the stack size, where
  // one byte is below the system's minimum.
  sim::threads::reset();
  auto tiny_stack = spawn_named("torvex-y", [&] { ran = true; }, std::size_t{1});
  ASSERT_FALSE(tiny_stack.has_value());
  EXPECT_EQ(tiny_stack.error(), "failed to spawn thread torvex-y: Invalid argument");
  EXPECT_FALSE(ran);
}

TEST(NamedThread, DestructorJoinsAndMovedFromHandleDoesNothing) {
  std::atomic<bool> finished{false};
  {
    auto thread = spawn_named("torvex-worker", [&] {
      for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
      }
      finished = true;
    });
    ASSERT_TRUE(thread.has_value());
    // The move transfers the duty to join. At the end of the block the destructor of moved waits
    // for the body, and the emptied handle must not join a second time.
    NamedThread moved = std::move(*thread);
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(finished);
}

TEST(DetachedThread, ExitWaitsUntilEveryOneHasEnded) {
  sim::ScopedReset reset{sim::threads::reset};
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(spawn_detached("torvex-detached", [&] {
                  while (!release) std::this_thread::yield();
                  ++ended;
                }).has_value());
  }
  // Both threads spin until release is set, so a zero timeout must report that some still run.
  EXPECT_FALSE(wait_for_detached_threads(std::chrono::milliseconds(0)));

  // One that never started is not waited for.
  sim::threads::fail_spawn(EAGAIN);
  EXPECT_FALSE(spawn_detached("torvex-refused", [] {}).has_value());

  release = true;
  EXPECT_TRUE(wait_for_detached_threads(std::chrono::minutes(1)));
  EXPECT_EQ(ended, 2);
}

TEST(ThreadIdentity, NumbersAreSmallDistinctAndMainIsOne) {
  EXPECT_EQ(current_thread_number(), 1u) << "tests run on the main thread";
  EXPECT_EQ(current_thread_number(), 1u);

  std::set<std::uint64_t> numbers;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::uint64_t first = current_thread_number();
      EXPECT_EQ(current_thread_number(), first);
      std::lock_guard lock(mutex);
      numbers.insert(first);
    });
  }
  // Joining every thread before looking at the set means it can be read without the mutex.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(numbers.size(), 8u);
  // Numbers come from one counter for the whole process, and threads of earlier tests may have
  // taken some. Only a range can be expected, not exactly 2 to 9.
  EXPECT_GE(*numbers.begin(), 2u);
  EXPECT_LT(*numbers.rbegin(), 100u);
}

TEST(ThreadIdentity, UnnamedThreadsHaveNoNameAndMainCanBeNamed) {
  std::string seen = "unset";
  // A plain std::thread bypasses spawn_named, so nothing sets its name.
  std::thread([&] { seen = std::string(current_thread_name()); }).join();
  EXPECT_EQ(seen, "");

  set_current_thread_name("torvex-main-thread-of-tests");
  EXPECT_EQ(current_thread_name(), "torvex-main-thread-of-tests");
  EXPECT_EQ(own_comm(), "torvex-main-thr");
}

}  // namespace
}  // namespace torvex::base
