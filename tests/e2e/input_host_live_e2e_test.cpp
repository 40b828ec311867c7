// The built collector serving the running program: the collector scenario
// of input_host_e2e.sh installs it through the build's bootstrap, turns the
// session on, saves a clip by its key press, checks that it ends with a
// disable and with a killed desktop, and uninstalls everything. Live: the press must reach a
// recording with frames on the real clock.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(InputHostEndToEnd, Collector) {
  test_support::run_e2e_script(std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/input_host_e2e.sh",
                               "collector",
                               {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_INPUT_CHECK_BIN});
}

}  // namespace
}  // namespace torvex::e2e
