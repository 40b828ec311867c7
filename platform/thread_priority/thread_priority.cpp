#include "platform/thread_priority/thread_priority.h"

#include <atomic>
#include <cerrno>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace torvex::platform::thread_priority {
namespace {

constexpr int kNiceStep = 5;
constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

// 0 means "no failure": no errno value is 0.
std::atomic<int> g_failure{0};

}  // namespace

bool set_current_thread_priority(int priority) {
  if (int error = g_failure.load(); error != 0) {
    errno = error;
    return false;
  }
  // Relative to the process, so a process started with nice keeps its place.
  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (base == -1 && errno != 0) {
    return false;
  }
  int nice = base - kNiceStep * priority;
  nice = nice < kNiceMin ? kNiceMin : (nice > kNiceMax ? kNiceMax : nice);
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

}  // namespace torvex::platform::thread_priority

namespace torvex::platform::sim::thread_priority {

void fail_set_priority(std::optional<int> error) {
  platform::thread_priority::g_failure = error.value_or(0);
}

void reset() { platform::thread_priority::g_failure = 0; }

}  // namespace torvex::platform::sim::thread_priority
