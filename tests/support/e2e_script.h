#pragma once
// Runs one scenario of an end-to-end shell script and fails the calling test
// with the script's whole output when it does not exit 0.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/support/run_command.h"

namespace torvex::test_support {

/// bash '<script>' <scenario> '<args>'... with stderr folded into the output.
inline void run_e2e_script(std::string_view script, std::string_view scenario,
                           std::initializer_list<std::string_view> args) {
  ASSERT_TRUE(std::filesystem::exists(script)) << "missing script: " << script;
  std::string command = "bash " + shell_quote(script) + " " + std::string(scenario);
  for (std::string_view arg : args) command += " " + shell_quote(arg);
  const CommandResult result = run_command(command);
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace torvex::test_support
