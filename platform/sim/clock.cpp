/*
 * Holds the scripted answers of two counter queries behind one mutex; the readers return copies,
 * so a caller works on its own value after the lock is gone.
 */
#include "platform/sim/clock.h"

#include <mutex>

namespace torvex::platform::sim::clock {
namespace {

struct State {
  std::mutex mutex;
  // The outer optional says whether the query is simulated, the inner one whether it succeeds.
  // Setting nullopt fills the outer with an empty inner; reset empties the outer.
  std::optional<std::optional<std::int64_t>> frequency;
  std::optional<std::optional<std::int64_t>> counter;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_performance_frequency(std::optional<std::int64_t> value) {
  std::lock_guard lock(state().mutex);
  state().frequency = value;
}

void set_performance_counter(std::optional<std::int64_t> value) {
  std::lock_guard lock(state().mutex);
  state().counter = value;
}

void reset() {
  std::lock_guard lock(state().mutex);
  state().frequency.reset();
  state().counter.reset();
}

std::optional<std::optional<std::int64_t>> simulated_performance_frequency() {
  std::lock_guard lock(state().mutex);
  return state().frequency;
}

std::optional<std::optional<std::int64_t>> simulated_performance_counter() {
  std::lock_guard lock(state().mutex);
  return state().counter;
}

}  // namespace torvex::platform::sim::clock
