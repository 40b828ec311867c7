// The elevated-input commands through the whole program: the scenario of
// input_host_e2e.sh starts the built torvex_desktop headless in a temporary
// home and answers the administrator prompt through the headless control.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(InputHostEndToEnd, Prompt) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/input_host_e2e.sh",
                               "prompt", {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

// The build's bootstrap installs, then the test collector takes the
// collector's place: the bytes the desktop sends it, frames it splits or
// garbles, and an instance the task runs unelevated.
TEST(InputHostEndToEnd, ScriptedCollector) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/input_host_e2e.sh",
                               "scripted",
                               {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_INPUT_CHECK_BIN,
                                TORVEX_FAKE_INPUT_COLLECTOR_BIN});
}

}  // namespace
}  // namespace torvex::e2e
