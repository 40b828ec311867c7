// The clip and pause/resume hotkeys through the whole program: the scenario
// of hotkeys_e2e.sh starts the built torvex_desktop headless in a temporary
// home and presses keys by the shortcut control and the shared key table.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(HotkeysEndToEnd, Road) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/hotkeys_e2e.sh", "road",
                               {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

}  // namespace
}  // namespace torvex::e2e
