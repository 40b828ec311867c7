// The bridge and the process under attack and after a crash, through the
// whole program: each scenario of bridge_hardening_e2e.sh starts the built
// torvex_desktop in a temporary home.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

// Twenty kills at random moments of a settings save loop, each next start
// sweeping what they left; the folders private whatever the umask.
TEST(BridgeHardeningEndToEnd, KillsLeaveNothingBehind) {
  test_support::run_e2e_script(
      std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/bridge_hardening_e2e.sh", "kills",
      {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

TEST(BridgeHardeningEndToEnd, SurvivesAbuseAndQuitsOnSigterm) {
  test_support::run_e2e_script(
      std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/bridge_hardening_e2e.sh", "abuse",
      {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR});
}

}  // namespace
}  // namespace torvex::e2e
