// The collector's command line: which lines it takes, and the text each
// wrong one ends the program with.

#include "helpers/input-host/src/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::input_host {
namespace {

// Passes argument lists to the collector's parser and compares either the exact error text or the
// parsed fields. A helper builds the well-formed seven-argument line, so most rows spoil just one
// value of it. Together the rows also fix the order of the tests: shape and literals first, then
// the pid, the creation time, zero values, and last the pipe name and its nonce. This good pipe
// name contains pid 42, so a line is accepted with it only when the owner pid reads as 42.
const std::string kGoodPipe = "\\\\.\\pipe\\torvexd-input-session-42-0123456789abcdef";

// The program's own path is not part of the list. The numbers are taken as text so that signs,
// blanks and oversized values reach the parser unchanged.
std::vector<std::string> line(std::string pid, std::string start, std::string pipe) {
  return {"--session",      "--owner-pid", std::move(pid), "--owner-start",
          std::move(start), "--pipe",      std::move(pipe)};
}

TEST(CollectorCommandLine, GivesEachWrongLineItsText) {
  const std::string usage(kCollectorUsage);
  // One argument short and one too many, on either side of the seven that are accepted.
  auto six = line("42", "7", kGoodPipe);
  six.pop_back();
  auto eight = line("42", "7", kGoodPipe);
  eight.push_back("extra");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string want;
  };
  // Rows with two faults show which is reported first: "x" with "y" gives the pid text, so the
  // creation time is not what decides. A pid of 0 reads as a number and is refused later as an
  // identity, even with a pipe name that matches it. 4294967296 is one more than 32 bits hold and
  // must be refused, not wrapped to 0. Cutting the last character of the good name leaves a nonce
  // of 15, one too few.
  const Case cases[] = {
      {"none", {}, usage},
      {"six", six, usage},
      {"eight", eight, usage},
      {"reordered",
       {"--session", "--owner-start", "7", "--owner-pid", "42", "--pipe", kGoodPipe},
       usage},
      {"letter case",
       {"--Session", "--owner-pid", "42", "--owner-start", "7", "--pipe", kGoodPipe},
       usage},
      {"pipe begins with -", line("42", "7", "-x"), usage},
      // Literals are tested before any number is read.
      {"bad literal and bad number",
       {"--session", "--owner-pid", "x", "--owner-start", "7", "-p", "p"},
       usage},
      {"not UTF-8", line("42", "7", kGoodPipe + "\xff"), usage},
      {"not UTF-8 in a number", line("4\xc3", "7", kGoodPipe), usage},
      {"pid -1", line("-1", "7", kGoodPipe), "invalid owner PID"},
      {"pid hex", line("0x10", "7", kGoodPipe), "invalid owner PID"},
      {"pid leading blank", line(" 42", "7", kGoodPipe), "invalid owner PID"},
      {"pid trailing blank", line("42 ", "7", kGoodPipe), "invalid owner PID"},
      {"pid empty", line("", "7", kGoodPipe), "invalid owner PID"},
      {"pid only +", line("+", "7", kGoodPipe), "invalid owner PID"},
      {"pid ++", line("++42", "7", kGoodPipe), "invalid owner PID"},
      {"pid 2^32", line("4294967296", "7", kGoodPipe), "invalid owner PID"},
      {"pid far too big", line("99999999999999999999999", "7", kGoodPipe), "invalid owner PID"},
      {"pid bad and start bad", line("x", "y", kGoodPipe), "invalid owner PID"},
      {"start 2^64", line("42", "18446744073709551616", kGoodPipe), "invalid owner creation time"},
      {"start -0", line("42", "-0", kGoodPipe), "invalid owner creation time"},
      {"start empty", line("42", "", kGoodPipe), "invalid owner creation time"},
      {"pid 0", line("0", "7", "\\\\.\\pipe\\torvexd-input-session-0-0123456789abcdef"),
       "invalid owner identity"},
      {"start 0", line("42", "0", kGoodPipe), "invalid owner identity"},
      {"pipe empty", line("42", "7", ""), "invalid session pipe name"},
      {"pipe of another pid", line("43", "7", kGoodPipe), "invalid session pipe name"},
      {"pipe too long", line("42", "7", kGoodPipe + std::string(200, 'a')),
       "invalid session pipe name"},
      {"nonce of 15", line("42", "7", kGoodPipe.substr(0, kGoodPipe.size() - 1)),
       "invalid session pipe nonce"},
      {"nonce with g", line("42", "7", kGoodPipe.substr(0, kGoodPipe.size() - 1) + "g"),
       "invalid session pipe nonce"},
  };
  for (const auto& c : cases) {
    const auto read = read_collector_args(c.arguments);
    // Stops the test at a row that was wrongly accepted, because the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.want) << c.what;
  }
}

TEST(CollectorCommandLine, ReadsTheNumbersAtTheirLimits) {
  struct Case {
    const char* pid;
    const char* start;
    std::uint32_t want_pid;
    std::uint64_t want_start;
  };
  // A single plus and leading zeros are allowed, and "00042" is 42 in decimal, not octal. The pipe
  // name is held against the number and not its spelling, since "+42" and "00042" both go with a
  // name that contains 42.
  const Case cases[] = {
      {"+42", "+7", 42, 7},
      {"42", "18446744073709551615", 42, 18446744073709551615ULL},
      {"00042", "0001", 42, 1},
  };
  for (const auto& c : cases) {
    const auto read = read_collector_args(line(c.pid, c.start, kGoodPipe));
    ASSERT_TRUE(read) << c.pid << " " << c.start << ": " << read.error();
    EXPECT_EQ(read->owner_pid, c.want_pid);
    EXPECT_EQ(read->owner_start, c.want_start);
    EXPECT_EQ(read->pipe_name, kGoodPipe);
  }
  // The largest pid is tried on the number reader directly, because the good pipe name fits only
  // pid 42.
  EXPECT_EQ(read_decimal_u32("4294967295"), 4294967295U);
  EXPECT_EQ(read_decimal_u32("4294967296"), std::nullopt);
  // One past the 64-bit maximum gives no value instead of wrapping round to 0.
  EXPECT_EQ(read_decimal_u64("18446744073709551616"), std::nullopt);
  // Hyphens and both letter cases in the nonce.
  EXPECT_TRUE(read_collector_args(
      line("42", "7", "\\\\.\\pipe\\torvexd-input-session-42-ABCDEF-0123-4567-89ab")));
}

}  // namespace
}  // namespace torvex::input_host
