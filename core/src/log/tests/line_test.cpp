#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log/line.h"
#include "core/src/log/log.h"

namespace torvex::log {
namespace {

using namespace std::chrono;

constexpr const char* kTarget = "torvex_core::log_test";

system_clock::time_point at(year_month_day date, microseconds since_midnight) {
  return sys_days{date} + since_midnight;
}

TEST(UtcTimestamp, SixFractionalDigitsAndZ) {
  struct Case {
    system_clock::time_point time;
    std::string text;
  };
  const Case cases[] = {
      {at(2025y / March / 7, 12h + 34min + 56s + 123456us), "2025-03-07T12:34:56.123456Z"},
      {at(2000y / February / 29, 0us), "2000-02-29T00:00:00.000000Z"},
      {at(2024y / December / 31, 23h + 59min + 59s + 999999us), "2024-12-31T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, not rounded up into the next second.
      {sys_days{2025y / January / 1} + 999999999ns, "2025-01-01T00:00:00.999999Z"},
      // Before the epoch the time still counts towards the past.
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.time), c.text);
}

TEST(PlainLine, LayoutOfLevelSpansTargetMessageAndFields) {
  const auto time = at(2025y / March / 7, 12h + 34min + 56s + 123456us);
  struct Case {
    Event event;
    std::string line;
  };
  const Case cases[] = {
      {{Level::Info, "torvex_core::a", "started", {}, {}, time},
       "2025-03-07T12:34:56.123456Z  INFO torvex_core::a: started\n"},
      {{Level::Warn,
        "torvex_core::a",
        "saved",
        {debug("path", R"(C:\x)"), display("n", 3)},
        {},
        time},
       "2025-03-07T12:34:56.123456Z  WARN torvex_core::a: saved path=\"C:\\\\x\" n=3\n"},
      {{Level::Error, "t", "m", {}, {{"outer", {}}}, time},
       "2025-03-07T12:34:56.123456Z ERROR outer: t: m\n"},
      {{Level::Trace,
        "t",
        "m",
        {display("k", "v")},
        {{"outer", {display("a", 1), display("b", "x")}},
         {"inner", {}},
         {"last", {debug("s", "q")}}},
        time},
       "2025-03-07T12:34:56.123456Z TRACE outer{a=1 b=x}:inner:last{s=\"q\"}: t: m k=v\n"},
      {{Level::Debug, "t", "", {}, {}, time}, "2025-03-07T12:34:56.123456Z DEBUG t: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_line(c.event), c.line);
}

// Points file descriptor 2 at a temporary file while it lives.
class StderrFile {
 public:
  StderrFile() {
    path_ = std::filesystem::temp_directory_path() /
            ("torvex_log_test_" + std::to_string(::getpid()) + ".err");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string finish() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

class StderrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_min_level(Level::Info);
    set_stderr_output(true);
  }
  void TearDown() override { set_min_level(Level::Info); }
};

TEST_F(StderrTest, WritesOnePlainLinePerPassingEvent) {
  StderrFile err;
  TORVEX_DEBUG(kTarget, "filtered out");
  {
    Span outer(Level::Info, kTarget, "recording", {display("id", 7)});
    Span inner(Level::Info, kTarget, "save");
    TORVEX_INFO(kTarget, "clip saved", debug("path", "a\"b"), display("frames", 60));
  }
  TORVEX_WARN(kTarget, "disk low");
  set_stderr_output(false);
  TORVEX_ERROR(kTarget, "silenced");
  set_stderr_output(true);
  std::string text = err.finish();

  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO recording\{id=7\}:save: torvex_core::log_test: clip saved path="a\\"b" frames=60
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN torvex_core::log_test: disk low
)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(StderrTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  const std::string payload(300, 'x');
  StderrFile err;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TORVEX_INFO(kTarget, "tick", display("thread", t), display("payload", payload));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = err.finish();

  const std::regex line(R"(\S+Z  INFO torvex_core::log_test: tick thread=\d payload=x{300})");
  std::istringstream in(text);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace torvex::log
