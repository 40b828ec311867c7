// The auto game recorder through the whole program: auto_recorder_e2e.sh
// starts the built torvex_desktop headless over a world with a game window.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(AutoRecorderEndToEnd, Road) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/auto_recorder_e2e.sh",
                               "road", {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_RECORDS_BIN});
}

}  // namespace
}  // namespace torvex::e2e
