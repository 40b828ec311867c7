// The recording road through the whole program: each scenario of
// recording_e2e.sh starts the built torvex_desktop headless in a temporary
// home and drives it over the bridge with curl, listening on /events and
// checking the clip with ffprobe and xxd and the catalog with sqlite3.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace torvex::commands::recording {
namespace {

class RecordingEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordingEndToEnd, Scenario) {
  const std::string desktop = std::string(TORVEX_BINARY_DIR) + "/app/torvex_desktop";
  ASSERT_TRUE(std::filesystem::exists(desktop)) << "build torvex_desktop first: " << desktop;
  const std::string command = std::string("bash '") + TORVEX_TEST_DIR + "/recording_e2e.sh' " +
                              GetParam() + " '" + desktop + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Recording, RecordingEndToEnd,
                         ::testing::Values("synthetic_road", "error_texts", "kill_during_save"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace torvex::commands::recording
