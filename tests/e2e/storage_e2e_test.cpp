// Storage locations, moves and the trim through the whole program: each
// scenario of storage_e2e.sh starts the built torvex_desktop headless in a
// temporary home and drives it over the bridge.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace torvex::e2e {
namespace {

class StorageEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(StorageEndToEnd, Scenario) {
  const std::string command = std::string("bash '") + TORVEX_SOURCE_DIR +
                              "/tests/e2e/storage_e2e.sh' " + GetParam() + " '" +
                              TORVEX_DESKTOP_BIN + "' '" + TORVEX_SOURCE_DIR + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Storage, StorageEndToEnd,
                         ::testing::Values("list_and_add", "registry_kill", "move_single",
                                           "move_bundle", "storage_move", "trim"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::e2e
