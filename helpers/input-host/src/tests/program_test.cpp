// The collector program itself, run as a process: a wrong command line ends
// it silently with code 1 before it goes near the session pipe.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pipe/pipe.h"
#include "platform/security/security.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_home.h"

namespace torvex::input_host {
namespace {

using test_support::shell_quote;

// Starts the built collector once for each command line and expects exit code 1 with no output.
// The test process meanwhile listens on the pipe the lines name, and after the last run checks
// that no connection is waiting there. Most lines are malformed; the last is well formed but comes
// from a copy that is not installed.
std::string collector_program() {
  return std::string(TORVEX_BINARY_DIR) + "/helpers/input-host/torvex-input-host";
}

TEST(CollectorProgram, EndsSilentlyOnEveryWrongLine) {
  test_support::ScopedTempHome home("torvex-collector-program", false);
  ::setenv("TORVEX_SIM_SYSTEM_DIR", (home.root() / "system").c_str(), 1);
  // The test's own pid makes the pipe name, the owner argument and the listening process fit
  // together, so a line fails only for the fault put into it.
  const std::string pid = std::to_string(::getpid());
  const std::string pipe = "\\\\.\\pipe\\torvexd-input-session-" + pid + "-0123456789abcdef";
  auto descriptor = platform::security::sddl_to_security_descriptor("D:P(A;;GA;;;WD)");
  ASSERT_TRUE(descriptor);
  // A real listener under that name, so that a collector which connected too early would leave a
  // trace.
  auto server = platform::pipe::create_named_pipe(pipe, {}, *descriptor);
  ASSERT_TRUE(server) << server.error();

  auto with = [&](std::string owner_pid, std::string start, std::string name) {
    return std::vector<std::string>{"--session",     "--owner-pid",    std::move(owner_pid),
                                    "--owner-start", std::move(start), "--pipe",
                                    std::move(name)};
  };
  auto six = with(pid, "7", pipe);
  six.pop_back();
  auto eight = with(pid, "7", pipe);
  eight.push_back(pipe);
  // Appending "1" to the pid gives a valid number that no longer matches the pid inside the pipe
  // name.
  const std::vector<std::vector<std::string>> lines = {
      {},
      six,
      eight,
      {"--session", "--owner-start", "7", "--owner-pid", pid, "--pipe", pipe},
      {"--Session", "--owner-pid", pid, "--owner-start", "7", "--pipe", pipe},
      with("-1", "7", pipe),
      with("0x10", "7", pipe),
      with(" " + pid, "7", pipe),
      with("", "7", pipe),
      with("4294967296", "7", pipe),
      with(pid, "18446744073709551616", pipe),
      with(pid, "7", "-x"),
      with("0", "7", "\\\\.\\pipe\\torvexd-input-session-0-0123456789abcdef"),
      with(pid, "7", pipe.substr(0, pipe.size() - 1)),
      with(pid, "7", pipe.substr(0, pipe.size() - 1) + "g"),
      with(pid + "1", "7", pipe),
      with(pid, "7", pipe + "\xff"),
      // Well formed, from a copy outside any protected installation.
      with(pid, "7", pipe),
  };
  for (const auto& arguments : lines) {
    // With exec the collector replaces the shell, so the exit code is its own. Quoting keeps an
    // empty argument, or one with a leading blank, as one argument.
    std::string command = std::string("exec ") + shell_quote(collector_program());
    for (const auto& argument : arguments) command += " " + shell_quote(argument);
    const auto result = test_support::run_command(command);
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_EQ(result.output, "") << command;
  }
  // Nobody knocked on the listener.
  pollfd waiting{server->listen_fd(), POLLIN, 0};
  // No waiting is needed: each run has already returned its exit code, so an attempt to connect
  // would be pending by now.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
}

}  // namespace
}  // namespace torvex::input_host
