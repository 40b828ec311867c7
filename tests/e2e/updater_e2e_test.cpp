// The updater and the relaunch through the whole program: each scenario of
// updater_e2e.sh starts the built torvex_desktop headless in a temporary
// home beside the stand-in web site.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

class UpdaterEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(UpdaterEndToEnd, Scenario) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/updater_e2e.sh",
                               GetParam(),
                               {TORVEX_DESKTOP_BIN, TORVEX_FAKE_CLOUD_BIN, TORVEX_SOURCE_DIR});
}

INSTANTIATE_TEST_SUITE_P(Updater, UpdaterEndToEnd,
                         ::testing::Values("install_relaunch", "failures"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
