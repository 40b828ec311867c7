/*
 * Keeps one DPI state for the whole process behind a mutex: the chosen awareness, an optional
 * scripted failure and a call count. The setter looks at the failure first, then at an earlier
 * choice, and stores the context when neither stands in the way. The simulation functions below
 * arm the failure, read the state and clear it.
 */
#include "platform/win32/dpi_awareness.h"

#include <mutex>
#include <optional>

#include "platform/win32/live_objects.h"
#include "platform/win32/sim.h"

namespace torvex::platform::win32 {
namespace {

struct DpiState {
  std::mutex mutex;
  std::optional<DpiAwarenessContext> awareness;
  std::optional<Hresult> failure;
  std::uint64_t calls = 0;
};

DpiState& dpi_state() {
  static DpiState s;
  return s;
}

}  // namespace

std::expected<void, Error> set_process_dpi_awareness_context(DpiAwarenessContext context) {
  auto& s = dpi_state();
  std::lock_guard lock(s.mutex);
  // Counted before the refusals, so failed calls show in dpi_awareness_calls() too.
  ++s.calls;
  if (s.failure) {
    // Leaves the awareness unset, so a later call can still succeed once the failure is cleared.
    return std::unexpected(Error{*s.failure});
  }
  if (s.awareness) {
    return std::unexpected(Error{kEAccessDenied});
  }
  s.awareness = context;
  return {};
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

void fail_dpi_awareness(std::optional<platform::win32::Hresult> code) {
  auto& s = platform::win32::dpi_state();
  std::lock_guard lock(s.mutex);
  s.failure = code;
}

std::optional<platform::win32::DpiAwarenessContext> dpi_awareness() {
  auto& s = platform::win32::dpi_state();
  std::lock_guard lock(s.mutex);
  return s.awareness;
}

std::uint64_t dpi_awareness_calls() {
  auto& s = platform::win32::dpi_state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

void reset() {
  auto& s = platform::win32::dpi_state();
  std::lock_guard lock(s.mutex);
  // Forgetting the choice lets the setter succeed again in the same process.
  s.awareness.reset();
  s.failure.reset();
  s.calls = 0;
}

std::int64_t live_objects() { return platform::win32::live_object_count(); }

}  // namespace torvex::platform::sim::win32
