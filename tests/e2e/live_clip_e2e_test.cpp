// Clips saved from a live recording through the whole program: each scenario
// of live_clip_e2e.sh starts the built torvex_desktop headless in a temporary
// home with a simulated monitor and audio world, saves clips over the bridge
// with curl and checks the files with ffprobe and the catalog with sqlite3.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class LiveClipEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveClipEndToEnd, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/live_clip_e2e.sh",
                               GetParam(), {TORVEX_DESKTOP_BIN});
}

INSTANTIATE_TEST_SUITE_P(LiveClip, LiveClipEndToEnd,
                         ::testing::Values("road", "kill_during_save", "file_size_limit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
