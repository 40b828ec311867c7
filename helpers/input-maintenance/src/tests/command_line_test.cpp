// The command line: every line outside the table and every refused number
// or elevation answers before anything on the machine changes; the real
// program writes the one stderr line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/input-maintenance/src/maintenance.h"
#include "helpers/input-maintenance/src/tests/maintenance_fixture.h"
#include "platform/sim/elevation.h"
#include "tests/support/run_command.h"

namespace torvex::input_host {
namespace {

using MaintenanceCommandLine = maintenance_testing::MaintenanceTest;

// One snapshot is taken before the loop and compared after it, so a change made by any row fails
// the test.
TEST_F(MaintenanceCommandLine, RefusesEveryLineOutsideTheTableBeforeTouchingAnything) {
  const std::string usage(kMaintenanceUsage);
  const std::string unelevated = "bootstrap must be explicitly elevated by Windows UAC";
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
    // Elevated by default, so that a usage or number refusal cannot be mistaken for the elevation
    // one.
    bool elevated = true;
  };
  // Swapped options are refused, so their order is fixed. 4294967296 is 2^32, one more than a
  // 32-bit pid can hold. "+1" passes as a pid, so that row fails on "-1" as the creation time;
  // "+7" gets as far as the elevation check.
  const Case cases[] = {
      {{}, usage},
      {{"--install"}, usage},
      {{"--DISABLE", "--owner-pid", "1", "--owner-start", "2"}, usage},
      {{"--uninstall", "x"}, usage},
      {{"--enable", "--owner-pid", "1", "--owner-start", "2"}, usage},
      {{"--disable", "--owner-start", "2", "--owner-pid", "1"}, usage},
      {{"--disable", "--owner-pid", "1", "--owner-start"}, usage},
      {{"--uninstall\xff"}, usage},
      {{"--disable", "--owner-pid", "4294967296", "--owner-start", "2"}, "invalid owner PID"},
      {{"--disable", "--owner-pid", "+1", "--owner-start", "-1"}, "invalid owner creation time"},
      {{"--disable", "--owner-pid", "+7", "--owner-start", "2"}, unelevated, false},
      {{"--uninstall"}, unelevated, false},
  };
  const auto before = platform::sim::machine::read();
  ASSERT_TRUE(before);
  const auto files = folder_files();
  for (const auto& c : cases) {
    platform::sim::elevation::set_elevated(c.elevated);
    EXPECT_EQ(run_text(c.arguments), c.want) << ::testing::PrintToString(c.arguments);
  }
  // The state is compared as text, which shows the differences when it fails.
  EXPECT_EQ(platform::sim::machine::to_text(*platform::sim::machine::read()),
            platform::sim::machine::to_text(*before));
  EXPECT_EQ(folder_files(), files);
}

// Runs the built executable, so maintenance_main and its reporting are covered as well, which
// run_text does not show.
TEST_F(MaintenanceCommandLine, TheProgramWritesTheRefusalAsOneLineAndExitsWithOne) {
  const std::string program = test_support::shell_quote(
      std::string(TORVEX_BINARY_DIR) + "/helpers/input-maintenance/torvex-input-maintenance");
  const std::string usage =
      "torvex-input-maintenance: expected --uninstall or --disable --owner-pid <pid> "
      "--owner-start <FILETIME>\n";
  struct Case {
    std::string arguments;
    std::string want;
  };
  const Case cases[] = {
      {"--uninstall x", usage},
      {"--disable --owner-start 2 --owner-pid 1", usage},
      {"--DISABLE --owner-pid 1 --owner-start 2", usage},
      {"--uninstall",
       "torvex-input-maintenance: bootstrap must be explicitly elevated by Windows UAC\n"},
  };
  // The redirections apply from left to right: stderr goes to the captured output first, then
  // stdout is discarded. Unsetting TORVEX_SIM_ELEVATED keeps an elevation set in the test's
  // environment from reaching the child, which the last row depends on.
  for (const auto& c : cases) {
    // Only stderr is captured: success and refusal print nothing else.
    const auto run = test_support::run_command("(env -u TORVEX_SIM_ELEVATED " + program + " " +
                                               c.arguments + " 2>&1 >/dev/null)");
    EXPECT_EQ(run.exit_code, 1) << c.arguments;
    EXPECT_EQ(run.output, c.want) << c.arguments;
  }
}

}  // namespace
}  // namespace torvex::input_host
