// Live capture sessions through the whole program: each scenario of
// live_session_e2e.sh starts the built torvex_desktop headless in a temporary
// home with a simulated monitor, records it over the bridge with curl and
// checks the ring's seconds, the scale facts and the disk segments with
// ffprobe.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::commands::recording {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kBuild = "sanitized";
#else
constexpr const char* kBuild = "optimized";
#endif

class LiveSessionEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveSessionEndToEnd, Scenario) {
  const std::string desktop = std::string(TORVEX_BINARY_DIR) + "/app/torvex_desktop";
  test_support::run_e2e_script(std::string(TORVEX_TEST_DIR) + "/live_session_e2e.sh", GetParam(),
                               {desktop, kBuild});
}

INSTANTIATE_TEST_SUITE_P(LiveSession, LiveSessionEndToEnd,
                         ::testing::Values("disk_ring", "ram_ring"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::commands::recording
