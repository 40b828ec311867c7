// Clips saved from a live recording through the whole program: each scenario
// of live_clip_e2e.sh starts the built torvex_desktop headless in a temporary
// home with a simulated monitor and audio world, saves clips over the bridge
// with curl and checks the files with ffprobe and the catalog with sqlite3.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::commands::recording {
namespace {

class LiveClipEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveClipEndToEnd, Scenario) {
  const std::string desktop = std::string(TORVEX_BINARY_DIR) + "/app/torvex_desktop";
  test_support::run_e2e_script(std::string(TORVEX_TEST_DIR) + "/live_clip_e2e.sh", GetParam(),
                               {desktop});
}

INSTANTIATE_TEST_SUITE_P(LiveClip, LiveClipEndToEnd,
                         ::testing::Values("road", "kill_during_save", "file_size_limit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::commands::recording
