// The bridge and the process under attack and after a crash, through the
// whole program: bridge_hardening_e2e.sh starts the built torvex_desktop
// twice in a temporary home.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(BridgeHardeningEndToEnd, SurvivesAbuseAndCleansUp) {
  test_support::run_e2e_script(
      std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/bridge_hardening_e2e.sh", "all",
      {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

}  // namespace
}  // namespace torvex::e2e
