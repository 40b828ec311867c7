// The README's walk-through, followed as written: readme_e2e.sh takes its
// commands from the README, starts scripts/run.sh on the built
// torvex_desktop in a temporary home and checks the clip it saves.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(ReadmeEndToEnd, WalkThroughSavesAClip) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/readme_e2e.sh",
                               "walkthrough", {TORVEX_DESKTOP_BIN});
}

}  // namespace
}  // namespace torvex::e2e
