#include "core/src/base/recorder_clock.h"

#include "core/src/base/saturating.h"
#include "platform/clock/performance_counter.h"

namespace torvex::base {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

std::optional<std::int64_t> qpc_now_100ns() {
  const std::optional<std::int64_t> frequency = platform::clock::query_performance_frequency();
  if (!frequency || *frequency <= 0) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> counter = platform::clock::query_performance_counter();
  if (!counter || *counter < 0) {
    return std::nullopt;
  }
  // Clamped rather than narrowed: a wrapped quotient would be a negative time
  // that sorts before every real stamp.
  return mul_div_i64(*counter, kTicksPerSecond, *frequency);
}

}  // namespace torvex::base
