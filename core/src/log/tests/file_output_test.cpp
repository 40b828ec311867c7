#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/file_output.h"
#include "core/src/log/log.h"
#include "core/src/log/pipeline.h"
#include "platform/clock/clock.h"

namespace torvex::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "torvex-desktop.log";

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("torvex_file_output_" + std::to_string(::getpid()) + "_" + std::to_string(next_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

system_clock::time_point at(year_month_day date, microseconds since_midnight) {
  return sys_days{date} + since_midnight;
}

TEST(DailyFileOutput, FileNameCarriesTheUtcDate) {
  EXPECT_EQ(DailyFileOutput::file_name(kPrefix, at(2025y / March / 7, 0us)),
            "torvex-desktop.log.2025-03-07");
  EXPECT_EQ(DailyFileOutput::file_name(kPrefix, at(2024y / December / 31, 24h - 1us)),
            "torvex-desktop.log.2024-12-31");
}

TEST(DailyFileOutput, FirstLineAfterUtcMidnightOpensTheNextDaysFile) {
  TempDir dir;
  const auto before = at(2025y / March / 7, 23h + 59min + 59s + 999999us);
  const auto after = at(2025y / March / 8, 1us);
  // A file of the same name is appended to, not replaced.
  std::ofstream(dir.path() / "torvex-desktop.log.2025-03-07") << "earlier run\n";

  auto output = DailyFileOutput::open(dir.path(), kPrefix, before);
  ASSERT_TRUE(output) << output.error();
  ASSERT_TRUE((*output)->submit(before, "last of the day\n"));
  ASSERT_TRUE((*output)->flush(5s));
  const std::string first_day = read_file(dir.path() / "torvex-desktop.log.2025-03-07");
  EXPECT_EQ(first_day, "earlier run\nlast of the day\n");

  ASSERT_TRUE((*output)->submit(after, "first of the next day\n"));
  ASSERT_TRUE((*output)->flush(5s));
  EXPECT_EQ(read_file(dir.path() / "torvex-desktop.log.2025-03-07"), first_day);
  EXPECT_EQ(read_file(dir.path() / "torvex-desktop.log.2025-03-08"), "first of the next day\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(DailyFileOutput, FullQueueDropsTheNewestLinesAndNeverWaits) {
  TempDir dir;
  const auto time = at(2025y / March / 7, 0us);
  auto output = DailyFileOutput::open(dir.path(), kPrefix, time, 3);
  ASSERT_TRUE(output);
  (*output)->hold();
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) accepted.push_back((*output)->submit(time, fmt::format("{}\n", i)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ((*output)->dropped(), 2u);
  EXPECT_FALSE((*output)->flush(0ms));  // held: nothing written yet
  (*output)->release();
  ASSERT_TRUE((*output)->flush(5s));
  EXPECT_EQ(read_file(dir.path() / "torvex-desktop.log.2025-03-07"), "0\n1\n2\n");

  // Stopping writes what is queued; later lines are dropped.
  (*output)->hold();
  (*output)->submit(time, "queued\n");
  (*output)->stop();
  EXPECT_FALSE((*output)->submit(time, "too late\n"));
  EXPECT_EQ(read_file(dir.path() / "torvex-desktop.log.2025-03-07"), "0\n1\n2\nqueued\n");
}

TEST(DailyFileOutput, FailuresLoseLinesButNeverTheCaller) {
  const auto day1 = at(2025y / March / 7, 0us);
  const auto day2 = at(2025y / March / 8, 0us);
  {
    TempDir dir;
    auto missing = DailyFileOutput::open(dir.path() / "no" / "such", kPrefix, day1);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("torvex-desktop.log.2025-03-07"), std::string::npos);
  }
  if (fs::exists("/dev/full")) {
    // Disk full: every write fails, submit and flush still return.
    TempDir dir;
    fs::create_symlink("/dev/full", dir.path() / "torvex-desktop.log.2025-03-07");
    auto output = DailyFileOutput::open(dir.path(), kPrefix, day1);
    ASSERT_TRUE(output);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE((*output)->submit(day1, "lost\n"));
    EXPECT_TRUE((*output)->flush(5s));
    // The next day's file is a plain one again.
    (*output)->submit(day2, "kept\n");
    EXPECT_TRUE((*output)->flush(5s));
    EXPECT_EQ(read_file(dir.path() / "torvex-desktop.log.2025-03-08"), "kept\n");
  }
  if (::geteuid() != 0) {
    // The next day's file cannot be created (root ignores the permission).
    TempDir dir;
    auto output = DailyFileOutput::open(dir.path(), kPrefix, day1);
    ASSERT_TRUE(output);
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    (*output)->submit(day2, "lost\n");
    EXPECT_TRUE((*output)->flush(5s));
    EXPECT_FALSE(fs::exists(dir.path() / "torvex-desktop.log.2025-03-08"));
  }
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_stderr_output(false); }
  void TearDown() override {
    set_clock(nullptr);
    set_stderr_output(true);
  }
};

TEST_F(ClockTest, EventsAreStampedByTheInjectedClock) {
  const auto start = at(2025y / March / 7, 23h + 59min + 59s + 999999us);
  auto clock = std::make_shared<platform::clock::ManualClock>(start);
  set_clock(clock);
  Capture capture;
  TORVEX_INFO("torvex_core::log_test", "before midnight");
  clock->advance(2us);
  TORVEX_INFO("torvex_core::log_test", "after midnight");
  set_clock(nullptr);
  TORVEX_INFO("torvex_core::log_test", "real time");

  EXPECT_EQ(capture.find("before midnight").at(0).time, start);
  EXPECT_EQ(capture.find("after midnight").at(0).time, at(2025y / March / 8, 1us));
  EXPECT_GT(capture.find("real time").at(0).time, at(2025y / January / 1, 0us));
}

}  // namespace
}  // namespace torvex::log
