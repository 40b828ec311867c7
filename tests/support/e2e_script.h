#pragma once
// Runs one scenario of an end-to-end shell script and fails the calling test
// with the script's whole output when it does not exit 0.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace torvex::test_support {

/// bash '<script>' <scenario> '<args>'... with stderr folded into the output.
inline void run_e2e_script(std::string_view script, std::string_view scenario,
                           std::initializer_list<std::string_view> args) {
  ASSERT_TRUE(std::filesystem::exists(script)) << "missing script: " << script;
  std::string command = "bash '" + std::string(script) + "' " + std::string(scenario);
  for (std::string_view arg : args) command += " '" + std::string(arg) + "'";
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace torvex::test_support
