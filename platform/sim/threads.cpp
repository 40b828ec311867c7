#include "platform/sim/threads.h"

#include <atomic>

namespace torvex::platform::sim::threads {
namespace {

// 0 means "no failure": no errno value is 0.
std::atomic<int> g_error{0};

}  // namespace

void fail_spawn(std::optional<int> error) { g_error = error.value_or(0); }

void reset() { g_error = 0; }

std::optional<int> spawn_failure() {
  int error = g_error;
  if (error == 0) {
    return std::nullopt;
  }
  return error;
}

}  // namespace torvex::platform::sim::threads
