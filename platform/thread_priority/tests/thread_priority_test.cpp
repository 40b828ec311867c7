/*
 * Checks on real Linux threads that lowering priority changes the nice value of the calling thread
 * alone, and that a scripted failure changes nothing.
 */
#include "platform/thread_priority/thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace torvex::platform::thread_priority {
namespace {

// Linux keeps nice per thread, so passing the thread id reads the caller's own value.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

struct Outcome {
  bool ok = false;
  int before = 0;
  int after = 0;
};

// On a thread of its own, so the test program's threads keep their nice.
Outcome change_on_a_thread(int priority) {
  Outcome out;
  // The join finishes the thread before out is returned, so the reference capture needs no lock.
  std::thread([&] {
    out.before = own_nice();
    out.ok = set_current_thread_priority(priority);
    out.after = own_nice();
  }).join();
  return out;
}

TEST(ThreadPriority, BelowNormalRaisesOnlyTheCallersNice) {
  sim::thread_priority::reset();
  int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  int main_before = own_nice();
  for (int twice = 0; twice < 2; ++twice) {
    // Relative to the process, not to the thread's current value.
    auto got = change_on_a_thread(kThreadPriorityBelowNormal);
    EXPECT_TRUE(got.ok);
    // Nice stops at 19: a process at 0 gives 5, one at 17 gives 19, not 22.
    EXPECT_EQ(got.after, std::min(process + 5, 19));
  }
  EXPECT_EQ(own_nice(), main_before);
}

TEST(ThreadPriority, AScriptedFailureLeavesThePriority) {
  sim::thread_priority::fail_set_priority(EPERM);
  auto got = change_on_a_thread(kThreadPriorityBelowNormal);
  // The scripted error is process-wide and would otherwise fail later calls too.
  sim::thread_priority::reset();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.after, got.before);
}

}  // namespace
}  // namespace torvex::platform::thread_priority
