/*
 * Imitates apartment calls by counting them. Each call that can fail asks the shared fault table
 * first, so a scripted failure changes no state. Live MTA cookies are kept in one locked set for
 * the process, while RoInitialize depth and type belong to the calling thread, with an atomic
 * total beside them for the process-wide balance.
 */
#include "platform/winrt/apartment.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "platform/win32/fault.h"
#include "platform/winrt/sim.h"

namespace torvex::platform::winrt {
namespace sim = platform::sim::winrt;

win32::FaultTable<sim::Point>& winrt_faults() {
  static win32::FaultTable<sim::Point> table;
  return table;
}

namespace {

struct ThreadState {
  sim::ThreadCounters counters;
  std::optional<RoInitType> type;
};

thread_local ThreadState t_state;

struct Cookies {
  std::mutex mutex;
  std::set<std::uint64_t> live;
  std::uint64_t next = 1;
};

Cookies& cookies() {
  static Cookies c;
  return c;
}

std::atomic<std::int64_t> g_ro_depth{0};

}  // namespace

std::expected<MtaUsageCookie, Error> co_increment_mta_usage() {
  if (auto code = winrt_faults().at(sim::Point::CoIncrementMtaUsage)) {
    return std::unexpected(Error{*code});
  }
  auto& c = cookies();
  std::lock_guard lock(c.mutex);
  // Cookies start at 1 and are not reused, so a default cookie of 0 is never live.
  std::uint64_t value = c.next++;
  c.live.insert(value);
  ++t_state.counters.mta_increments;
  return MtaUsageCookie{value};
}

std::expected<void, Error> co_decrement_mta_usage(MtaUsageCookie cookie) {
  if (auto code = winrt_faults().at(sim::Point::CoDecrementMtaUsage)) {
    return std::unexpected(Error{*code});
  }
  auto& c = cookies();
  std::lock_guard lock(c.mutex);
  // Erasing detects both unknown cookies and ones given back twice. Another thread may return a
  // cookie; the decrement then counts for that thread.
  if (c.live.erase(cookie.value) == 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  ++t_state.counters.mta_decrements;
  return {};
}

std::expected<void, Error> ro_initialize(RoInitType type) {
  if (auto code = winrt_faults().at(sim::Point::RoInitialize)) {
    return std::unexpected(Error{*code});
  }
  auto& state = t_state;
  // The type is binding only while the thread is initialised; at depth 0 either type is accepted.
  if (state.counters.ro_depth > 0 && state.type != type) {
    return std::unexpected(Error{win32::kRpcEChangedMode});
  }
  state.type = type;
  ++state.counters.ro_depth;
  ++state.counters.ro_initializes;
  g_ro_depth.fetch_add(1);
  return {};
}

void ro_uninitialize() {
  auto& state = t_state;
  // A surplus call must leave before the counters, or the thread's depth and the process total
  // would go negative.
  if (state.counters.ro_depth == 0) {
    return;
  }
  --state.counters.ro_depth;
  ++state.counters.ro_uninitializes;
  g_ro_depth.fetch_sub(1);
  // Only the outermost call ends the apartment: after two initialisations, the first uninitialise
  // keeps the type and the second clears it.
  if (state.counters.ro_depth == 0) {
    state.type.reset();
  }
}

}  // namespace torvex::platform::winrt

namespace torvex::platform::sim::winrt {

void fail_at(Point point, Hresult code) { platform::winrt::winrt_faults().set(point, code); }
void clear(Point point) { platform::winrt::winrt_faults().clear(point); }

ThreadCounters thread_counters() { return platform::winrt::t_state.counters; }

std::int64_t outstanding_mta_usage() {
  auto& c = platform::winrt::cookies();
  std::lock_guard lock(c.mutex);
  return static_cast<std::int64_t>(c.live.size());
}

std::int64_t outstanding_ro_initializations() { return platform::winrt::g_ro_depth.load(); }

void reset() { platform::winrt::winrt_faults().reset(); }

}  // namespace torvex::platform::sim::winrt
