/*
 * Holds client writes back with an eventfd shared by the whole process: hold_writes() opens it,
 * held_write_gate() counts a write and gives it a duplicate to wait on, and release_writes() makes
 * the duplicates readable together, since they share one counter.
 */
#include "platform/sim/pipe.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/pipe/pipe.h"

namespace torvex::platform::sim::pipe {
namespace {

struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  int gate = -1;  // an eventfd, readable once released
  std::uint64_t met = 0;
};

Hold& hold() {
  static Hold h;
  return h;
}

void close_gate(Hold& h) {
  if (h.gate >= 0) ::close(h.gate);
  h.gate = -1;
}

}  // namespace

void hold_writes() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  close_gate(h);
  h.gate = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void release_writes() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  if (h.gate < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(h.gate, &one, sizeof one);
}

void wait_for_held_writes(std::uint64_t count) {
  auto& h = hold();
  std::unique_lock lock(h.mutex);
  h.changed.wait(lock, [&] { return h.met >= count; });
}

void reset() {
  auto& h = hold();
  std::lock_guard lock(h.mutex);
  if (h.gate >= 0) {
    // Released before closing, because duplicates already handed out outlive the gate and would
    // otherwise never become readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(h.gate, &one, sizeof one);
  }
  close_gate(h);
  h.met = 0;
}

}  // namespace torvex::platform::sim::pipe

namespace torvex::platform::pipe {

int held_write_gate() {
  auto& h = sim::pipe::hold();
  std::lock_guard lock(h.mutex);
  if (h.gate < 0) return -1;
  ++h.met;
  h.changed.notify_all();
  // The caller owns this descriptor and must close it; closing the gate here does not affect it.
  return ::dup(h.gate);
}

}  // namespace torvex::platform::pipe
