// The recording road through the whole program: each scenario of
// recording_e2e.sh starts the built torvex_desktop headless in a temporary
// home and drives it over the bridge with curl, listening on /events and
// checking the clip with ffprobe and xxd and the catalog with sqlite3.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::commands::recording {
namespace {

class RecordingEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordingEndToEnd, Scenario) {
  const std::string desktop = std::string(TORVEX_BINARY_DIR) + "/app/torvex_desktop";
  test_support::run_e2e_script(std::string(TORVEX_TEST_DIR) + "/recording_e2e.sh", GetParam(),
                               {desktop});
}

INSTANTIATE_TEST_SUITE_P(Recording, RecordingEndToEnd,
                         ::testing::Values("synthetic_road", "error_texts", "wgc_refusals",
                                           "kill_during_save"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::commands::recording
