/*
 * Keeps one atomic three-way setting and gives no answer while it is unset.
 */
#include "platform/sim/elevation.h"

#include <atomic>

namespace torvex::platform::sim::elevation {
namespace {

enum : int { kUnset = 0, kNotElevated = 1, kElevated = 2 };
std::atomic<int> g_state{kUnset};

}  // namespace

void set_elevated(bool elevated) { g_state = elevated ? kElevated : kNotElevated; }

void reset() { g_state = kUnset; }

std::optional<bool> simulated_elevated() {
  // Read once, so both tests below see the same value even if another thread changes it.
  int state = g_state;
  if (state == kUnset) return std::nullopt;
  return state == kElevated;
}

}  // namespace torvex::platform::sim::elevation
