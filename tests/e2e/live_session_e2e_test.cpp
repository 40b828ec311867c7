// Live capture sessions through the whole program: each scenario of
// live_session_e2e.sh starts the built torvex_desktop headless in a temporary
// home with a simulated monitor, records it over the bridge with curl and
// checks the ring's seconds, the scale facts and the disk segments with
// ffprobe.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class LiveSessionEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveSessionEndToEnd, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/live_session_e2e.sh",
                               GetParam(), {TORVEX_DESKTOP_BIN});
}

INSTANTIATE_TEST_SUITE_P(LiveSession, LiveSessionEndToEnd,
                         ::testing::Values("disk_ring", "ram_ring"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
