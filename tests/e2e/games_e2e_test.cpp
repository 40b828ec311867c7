// The installed-games commands through the whole program: each scenario of
// games_e2e.sh starts the built torvex_desktop headless in a temporary home
// with a fixture tree below simulated drives.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class GamesEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(GamesEndToEnd, Scenario) {
  test_support::run_e2e_script(
      std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/games_e2e.sh", GetParam(),
      {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_RECORDS_BIN, TORVEX_FAKE_CLOUD_BIN});
}

INSTANTIATE_TEST_SUITE_P(Games, GamesEndToEnd, ::testing::Values("golden", "icons", "store"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
