/*
 * Decides whether a shell step should fail, from either of two sources: an atomic bit mask changed
 * in-process, or a name list in the environment. Clearing a bit does not override the list.
 */
#include "platform/shell/fail_points.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace torvex::platform::shell {
namespace {

std::atomic<unsigned> g_failing{0};

// One bit per enumerator in declaration order: ContextThread is 1, Relaunch is 1 << 3 = 8.
unsigned bit(FailPoint point) { return 1u << static_cast<unsigned>(point); }

std::string_view env_name(FailPoint point) {
  switch (point) {
    case FailPoint::ContextThread:
      return "context-thread";
    case FailPoint::ContextBuild:
      return "context-build";
    case FailPoint::Setup:
      return "setup";
    case FailPoint::Relaunch:
      return "relaunch";
  }
  return {};
}

bool listed_in_environment(FailPoint point) {
  const char* raw = std::getenv("TORVEX_SIM_SHELL_FAIL");
  if (!raw) return false;
  std::string_view list(raw);
  while (!list.empty()) {
    auto comma = list.find(',');
    // Names must match exactly, without trimming: "setup, relaunch" lists only setup. With no
    // comma left, npos takes the whole rest.
    if (list.substr(0, comma) == env_name(point)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool should_fail(FailPoint point) {
  return (g_failing.load() & bit(point)) != 0 || listed_in_environment(point);
}

void set_fail(FailPoint point, bool fail) {
  if (fail) {
    g_failing.fetch_or(bit(point));
  } else {
    g_failing.fetch_and(~bit(point));
  }
}

void reset_fail_points() { g_failing.store(0); }

}  // namespace torvex::platform::shell
