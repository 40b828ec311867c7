// The maintenance program's command line: the bootstrap's reader with its
// own table and usage text; both commands still refuse.

#include "helpers/input-maintenance/src/maintenance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_command.h"

namespace torvex::input_host {
namespace {

// Runs the argument reader in process, one line per row. A line that fits no command's exact shape
// gets the usage text. A line with the right shape but a bad number gets an error naming the first
// value that fails.
TEST(MaintenanceCommandLine, ReadsItsTableAndAnswersThatNeitherCommandIsBuilt) {
  const std::string usage(kMaintenanceUsage);
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  };
  // Flag order matters, as swapping the two owner flags gives the usage text. 4294967296 is 2^32,
  // one past the largest 32-bit PID. "+1" passes as a PID, because that row's complaint is about
  // the "-1" after it.
  const Case cases[] = {
      {{}, usage},
      {{"--install"}, usage},
      {{"--uninstall", "x"}, usage},
      {{"--enable", "--owner-pid", "1", "--owner-start", "2"}, usage},
      {{"--disable", "--owner-start", "2", "--owner-pid", "1"}, usage},
      {{"--uninstall\xff"}, usage},
      {{"--disable", "--owner-pid", "4294967296", "--owner-start", "2"}, "invalid owner PID"},
      {{"--disable", "--owner-pid", "+1", "--owner-start", "-1"}, "invalid owner creation time"},
      {{"--uninstall"}, "--uninstall is not available yet"},
      {{"--disable", "--owner-pid", "+1", "--owner-start", "2"}, "--disable is not available yet"},
  };
  for (const auto& c : cases) {
    auto result = run_maintenance(c.arguments);
    EXPECT_EQ(result ? "ok" : result.error(), c.want) << ::testing::PrintToString(c.arguments);
  }
}

TEST(MaintenanceProgram, WritesOneLineAndExitsWithOne) {
  const std::string program =
      std::string(TORVEX_BINARY_DIR) + "/helpers/input-maintenance/torvex-input-maintenance";
  // The program's output is the library's error text with the program name before it and a newline
  // after it.
  const auto run = test_support::run_command(test_support::shell_quote(program) + " --uninstall");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "torvex-input-maintenance: --uninstall is not available yet\n");
}

}  // namespace
}  // namespace torvex::input_host
