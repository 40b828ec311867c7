/*
 * Checks log output end to end, from parsing directives into a filter to dated files and a
 * coloured console copy. In the pipeline tests the parent makes a directory, a child process
 * installs the outputs, emits and flushes, and the parent then reads what the child left on disk.
 * Nothing set in the child's memory reaches the parent, so a failed step in the child is reported
 * by its own nonzero exit code.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/log.h"
#include "core/src/log/pipeline.h"
#include "platform/clock/clock.h"
#include "tests/support/regex.h"

namespace torvex::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPipelineTarget = "torvex_core::log_test";

fs::path make_temp_dir() {
  // The counter separates directories within one process and the pid separates processes;
  // remove_all clears what an earlier process with the same pid may have left.
  static int next = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("torvex_pipeline_" + std::to_string(::getpid()) + "_" + std::to_string(next++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The trailing dot is part of the prefix, so the other files the tests put here, such as
    // "stderr", are skipped. Directory order is unspecified, so lines from two days' files may
    // come back in either order.
    if (!entry.path().filename().string().starts_with("torvex-desktop.log.")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::string read_log_file(const fs::path& path) {
  // A file that can't be opened reads as empty text, so callers must check the content to prove
  // that the file exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FilterFromDirectives, InvalidOrMissingDirectivesGiveInfo) {
  struct Case {
    std::optional<std::string_view> directives;
    Level level;
    std::string_view target;
    bool passes;
  };
  // A target directive covers the modules below it: commands::cloud passes at Debug through
  // commands=debug, while settings falls back to the bare "warn", which stops Info as well as
  // Debug. A directive that doesn't parse gives the same Info level as having none.
  const Case cases[] = {
      {std::nullopt, Level::Info, "torvex_desktop_lib::x", true},
      {std::nullopt, Level::Debug, "torvex_desktop_lib::x", false},
      {"warn,torvex_desktop_lib::commands=debug", Level::Debug,
       "torvex_desktop_lib::commands::cloud", true},
      {"warn,torvex_desktop_lib::commands=debug", Level::Debug, "torvex_desktop_lib::settings",
       false},
      {"warn,torvex_desktop_lib::commands=debug", Level::Info, "torvex_desktop_lib::settings",
       false},
      {"nonsense=", Level::Info, "torvex_core", true},
      {"nonsense=", Level::Debug, "torvex_core", false},
      {"", Level::Info, "torvex_core", true},
      {"trace", Level::Trace, "torvex_core", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_or_default(c.directives).allows(c.level, c.target), c.passes)
        << c.directives.value_or("<unset>") << " " << level_name(c.level) << " " << c.target;
  }
}

// Installing is once per process, so each case runs in a child of its own.
TEST(PipelineDeathTest, InstallsOnceAndWritesTheFileThenTheConsole) {
  // The default filter must drop the debug line, and the refused second install must not bring in
  // its Trace filter, so two of the three events remain. _Exit runs no destructors, hence the
  // flush before it.
  const fs::path dir = make_temp_dir();
  EXPECT_EXIT(
      {
        int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        auto file = DailyFileOutput::open(dir, "torvex-desktop.log", now());
        if (!file) std::_Exit(2);
        if (!install_outputs({Filter(), *file, true})) std::_Exit(3);
        auto again = install_outputs({Filter(Level::Trace), nullptr, false});
        if (again || again.error() != "a log destination is already installed") std::_Exit(4);
        TORVEX_DEBUG(kPipelineTarget, "below the filter");
        TORVEX_INFO(kPipelineTarget, "line one", display("n", 1));
        TORVEX_WARN(kPipelineTarget, "a\nb\x1b");
        (*file)->flush(10s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 2u);
  const std::string first =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO +main torvex_core::log_test: line one n=1)";
  EXPECT_TRUE(::torvex::test_support::regex_match(lines[0], first)) << lines[0];
  // The newline and the escape byte come out as visible text, which keeps one event on one line; a
  // raw newline would also break the count of two above.
  EXPECT_TRUE(lines[1].ends_with(R"(main torvex_core::log_test: a\nb\u001b)")) << lines[1];

  // The console has the same lines with colour codes.
  std::string err = read_log_file(dir / "stderr");
  std::string plain =
      ::torvex::test_support::regex_replace(err, std::string("\x1b\\[[0-9;]*m"), "");
  EXPECT_NE(err, plain);
  EXPECT_EQ(plain, lines[0] + "\n" + lines[1] + "\n");
  fs::remove_all(dir);
}

TEST(PipelineDeathTest, EventsEitherSideOfUtcMidnightGoToTheirDaysFiles) {
  using namespace std::chrono;
  const fs::path dir = make_temp_dir();
  // One microsecond before midnight, so advancing by 2us lands on 00:00:00.000001 of the next day.
  // The manual clock is set before the file is opened, because open is given now().
  const auto before = sys_days{2026y / December / 14} + 23h + 59min + 59s + 999999us;
  EXPECT_EXIT(
      {
        auto clock = std::make_shared<platform::clock::ManualClock>(before);
        set_clock(clock);
        auto file = DailyFileOutput::open(dir, "torvex-desktop.log", now());
        if (!file) std::_Exit(2);
        if (!install_outputs({Filter(), *file, false})) std::_Exit(3);
        TORVEX_INFO(kPipelineTarget, "last of the day");
        if (!(*file)->flush(10s)) std::_Exit(4);
        // The first day's file as it stood before midnight, to compare below.
        std::ofstream(dir / "first-day-copy", std::ios::binary)
            << read_log_file(dir / "torvex-desktop.log.2026-12-14");
        clock->advance(2us);
        TORVEX_INFO(kPipelineTarget, "first of the next day");
        if (!(*file)->flush(10s)) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string first = read_log_file(dir / "torvex-desktop.log.2026-12-14");
  const std::string second = read_log_file(dir / "torvex-desktop.log.2026-12-15");
  EXPECT_TRUE(first.starts_with("2026-12-14T23:59:59.999999Z  INFO ")) << first;
  EXPECT_TRUE(first.ends_with(": last of the day\n")) << first;
  // The copy was taken after the first flush and before the clock moved, so equality shows that
  // nothing was added to the first day's file after midnight.
  EXPECT_EQ(first, read_log_file(dir / "first-day-copy"));
  EXPECT_TRUE(second.starts_with("2026-12-15T00:00:00.000001Z  INFO ")) << second;
  EXPECT_TRUE(second.ends_with(": first of the next day\n")) << second;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
  fs::remove_all(dir);
}

// Four threads emit 32,500 lines each, 130,000 in all; with room for 128,000, exactly 2,000 must
// be counted as dropped. The writer is held before the install so that it can't drain lines during
// the burst, and released before the flush, which needs it running.
TEST(PipelineDeathTest, HeldWriterKeepsExactly128000OfManyThreadsLines) {
  const fs::path dir = make_temp_dir();
  EXPECT_EXIT(
      {
        auto file = DailyFileOutput::open(dir, "torvex-desktop.log", now());
        if (!file) std::_Exit(2);
        (*file)->hold();
        if (!install_outputs({Filter(), *file, false})) std::_Exit(3);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < 32'500; ++i) {
              TORVEX_INFO(kPipelineTarget, "burst", display("t", t), display("i", i));
            }
          });
        }
        // Every emitter returns while the writer is held: none waits.
        for (auto& thread : threads) thread.join();
        if ((*file)->dropped() != 2'000) std::_Exit(5);
        (*file)->release();
        if (!(*file)->flush(60s)) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Counts across the dated files, so a run that passes midnight on the real clock still adds up.
  // Which lines were dropped is not checked, only that the survivors are whole.
  auto lines = log_lines(dir);
  EXPECT_EQ(lines.size(), 128'000u);
  const std::string whole =
      R"(\S+Z  INFO +ThreadId\(\d+\) torvex_core::log_test: burst t=\d i=\d+)";
  for (const auto& line : lines)
    ASSERT_TRUE(::torvex::test_support::regex_match(line, whole)) << line;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvex::log
