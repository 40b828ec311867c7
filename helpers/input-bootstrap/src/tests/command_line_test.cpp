// Which command lines the bootstrap takes, and what every other line or a
// missing elevation ends with, before anything is touched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/input-bootstrap/src/bootstrap.h"
#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"

namespace torvex::input_host {
namespace {

// Calls run_bootstrap directly, elevated by the base fixture unless a test changes that, and
// returns "ok" or the error text.
class BootstrapCommandLine : public bootstrap_testing::BootstrapTest {
 protected:
  std::string run(std::vector<std::string> arguments) {
    auto result = run_bootstrap(arguments, images(), clock_);
    return result ? "ok" : result.error();
  }
};

TEST_F(BootstrapCommandLine, RefusesEveryLineOutsideTheTableBeforeTouchingAnything) {
  const std::string usage(kBootstrapUsage);
  const std::string pid = std::to_string(platform::process::current_process_id());
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  };
  // The cases follow the order of the checks. Shape and encoding come first, so the stray byte in
  // "1\xc3" gives the usage text and not a PID error. The PID is read before the start time, so
  // "x" with "y" reports the PID. 4294967296 is one past the 32-bit range and 18446744073709551616
  // one past the 64-bit range. A leading "+" is accepted: "+7" passes and the error is about "-1".
  const Case cases[] = {
      {{}, usage},
      {{"--install", "x"}, usage},
      {{"--INSTALL"}, usage},
      {{"--ENABLE", "--owner-pid", "1", "--owner-start", "2"}, usage},
      {{"--enable", "--owner-start", "2", "--owner-pid", "1"}, usage},
      {{"--enable", "--owner-pid", "1", "--owner-start"}, usage},
      {{"--enable", "--owner-pid", "1", "--owner-start", "2", "x"}, usage},
      {{"--check-uninstall", "--install"}, usage},
      {{"--install\xff"}, usage},
      {{"--enable", "--owner-pid", "1\xc3", "--owner-start", "2"}, usage},
      {{"--enable", "--owner-pid", "4294967296", "--owner-start", "2"}, "invalid owner PID"},
      {{"--enable", "--owner-pid", "-1", "--owner-start", "2"}, "invalid owner PID"},
      {{"--enable", "--owner-pid", "", "--owner-start", "2"}, "invalid owner PID"},
      {{"--enable", "--owner-pid", "x", "--owner-start", "y"}, "invalid owner PID"},
      {{"--enable", "--owner-pid", "+7", "--owner-start", "-1"}, "invalid owner creation time"},
      {{"--enable", "--owner-pid", "7", "--owner-start", "18446744073709551616"},
       "invalid owner creation time"},
      // Zero passes the reader; the requester check refuses it.
      {{"--enable", "--owner-pid", "0", "--owner-start", "0"},
       "invalid requesting process identity"},
      {{"--enable", "--owner-pid", "+" + pid, "--owner-start", "1"},
       "requesting desktop exited or its PID was reused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.arguments), c.want) << ::testing::PrintToString(c.arguments);
  }
  // With start time 1 an elevated run reports a reused PID, as the last case above shows. Getting
  // the elevation message instead proves that elevation is checked before the requester. The
  // uninstall check passes without it.
  platform::sim::elevation::set_elevated(false);
  const std::string unelevated = "bootstrap must be explicitly elevated by Windows UAC";
  EXPECT_EQ(run({"--install"}), unelevated);
  EXPECT_EQ(run({"--enable", "--owner-pid", pid, "--owner-start", "1"}), unelevated);
  EXPECT_EQ(run({"--check-uninstall"}), "ok");
  // Checked once at the end, so it covers the elevated and unelevated runs together.
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Nothing was written to the machine: no descriptor, task or mutex.
  EXPECT_FALSE(std::filesystem::exists(state_ / "machine.json"));
  EXPECT_FALSE(std::filesystem::exists(state_ / "mutexes"));
}

}  // namespace
}  // namespace torvex::input_host
