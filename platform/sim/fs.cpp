/*
 * Keeps one atomic errno per step, where 0 means the step works, and a separate flag for case
 * folding.
 */
#include "platform/sim/fs.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace torvex::platform::sim::fs {
namespace {

// Sized from the last enumerator: a Point added after VolumeQuery must be named here, or slot
// would index past the array.
constexpr std::size_t kPoints = static_cast<std::size_t>(Point::VolumeQuery) + 1;
std::array<std::atomic<int>, kPoints> g_failures{};
std::atomic<bool> g_fold_case{false};

std::atomic<int>& slot(Point point) { return g_failures[static_cast<std::size_t>(point)]; }

}  // namespace

void fail_at(Point point, int errno_value) { slot(point) = errno_value; }

void clear(Point point) { slot(point) = 0; }

void reset() {
  for (auto& f : g_failures) f = 0;
  g_fold_case = false;
}

void set_names_fold_case(bool fold) { g_fold_case = fold; }

bool names_fold_case() { return g_fold_case; }

int failure_at(Point point) { return slot(point); }

}  // namespace torvex::platform::sim::fs
