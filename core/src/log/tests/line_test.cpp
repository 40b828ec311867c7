#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/base/thread.h"
#include "core/src/log/line.h"
#include "core/src/log/log.h"
#include "tests/support/regex.h"

namespace torvex::log {
namespace {

using namespace std::chrono;

constexpr const char* kLineTarget = "torvex_core::log_test";

system_clock::time_point line_at(year_month_day date, microseconds since_midnight) {
  return sys_days{date} + since_midnight;
}

TEST(UtcTimestamp, SixFractionalDigitsAndZ) {
  struct Case {
    system_clock::time_point time;
    std::string text;
  };
  const Case cases[] = {
      {line_at(2025y / March / 7, 12h + 34min + 56s + 123456us), "2025-03-07T12:34:56.123456Z"},
      {line_at(2000y / February / 29, 0us), "2000-02-29T00:00:00.000000Z"},
      {line_at(2024y / December / 31, 23h + 59min + 59s + 999999us), "2024-12-31T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, not rounded up into the next second.
      {sys_days{2025y / January / 1} + 999999999ns, "2025-01-01T00:00:00.999999Z"},
      // Before the epoch the time still counts towards the past.
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.time), c.text);
}

TEST(FormatLine, LayoutOfLevelThreadSpansTargetMessageAndFields) {
  const auto time = line_at(2025y / March / 7, 12h + 34min + 56s + 123456us);
  struct Case {
    Event event;
    std::size_t width;
    std::string line;
  };
  const Case cases[] = {
      {{Level::Info, "torvex_core::a", "started", {}, {}, time, "main"},
       4,
       "2025-03-07T12:34:56.123456Z  INFO main torvex_core::a: started\n"},
      // The thread name is right-aligned to the widest name so far.
      {{Level::Warn,
        "torvex_core::a",
        "saved",
        {debug("path", R"(C:\x)"), display("n", 3)},
        {},
        time,
        "main"},
       27,
       "2025-03-07T12:34:56.123456Z  WARN                        main torvex_core::a: saved "
       "path=\"C:\\\\x\" n=3\n"},
      {{Level::Error, "t", "m", {}, {{"outer", {}}}, time, "ThreadId(07)"},
       12,
       "2025-03-07T12:34:56.123456Z ERROR ThreadId(07) outer: t: m\n"},
      {{Level::Trace,
        "t",
        "m",
        {display("k", "v")},
        {{"outer", {display("a", 1), display("b", "x")}},
         {"inner", {}},
         {"last", {debug("s", "q")}}},
        time,
        "w"},
       1,
       "2025-03-07T12:34:56.123456Z TRACE w outer{a=1 b=x}:inner:last{s=\"q\"}: t: m k=v\n"},
      // Width counts characters, not bytes.
      {{Level::Debug, "t", "", {}, {}, time, "caf\xc3\xa9"},
       5,
       "2025-03-07T12:34:56.123456Z DEBUG  caf\xc3\xa9 t: \n"},
      // A name longer than the width is written whole.
      {{Level::Info, "t", "m", {}, {}, time, "long-name"},
       4,
       "2025-03-07T12:34:56.123456Z  INFO long-name t: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.event, c.width, Colour::Off), c.line);
}

TEST(FormatLine, ControlCharactersCannotForgeLines) {
  const auto time = line_at(2025y / March / 7, 0us);
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a\nb\x1b", R"(a\nb\u001b)"},
      {"x\r\n2025-03-07T00:00:00.000000Z ERROR main t: fake",
       R"(x\r\n2025-03-07T00:00:00.000000Z ERROR main t: fake)"},
      {"tab\there", R"(tab\there)"},
      {"nul\0del\x7f"sv, R"(nul\u0000del\u007f)"},
      // NEXT LINE (U+0085) and other C1 controls.
      {"a\xc2\x85z\xc2\x9b", R"(a\u0085z\u009b)"},
      // Printable text, backslashes and bytes that are not UTF-8 stay.
      {R"(C:\clips)", R"(C:\clips)"},
      {"caf\xc3\xa9 \xc2\xa0 \xff", "caf\xc3\xa9 \xc2\xa0 \xff"},
  };
  for (const auto& c : cases) {
    Event event{Level::Info,
                std::string(c.text),
                std::string(c.text),
                {display(c.text, c.text)},
                {{std::string(c.text), {display("f", c.text)}}},
                time,
                std::string(c.text)};
    std::string line = format_line(event, 0, Colour::Off);
    // One event, one line: the only line feed is the last byte.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    std::string w(c.written);
    EXPECT_EQ(line, "2025-03-07T00:00:00.000000Z  INFO " + w + " " + w + "{f=" + w + "}: " + w +
                        ": " + w + " " + w + "=" + w + "\n");
  }
}

std::string strip_sgr(const std::string& text) {
  const std::string sgr = "\x1b\\[[0-9;]*m";
  return ::torvex::test_support::regex_replace(text, sgr, "");
}

TEST(FormatLine, ColouredLineIsThePlainLineWithColourCodes) {
  const auto time = line_at(2025y / March / 7, 1us);
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    Event event{level,
                "torvex_core::a",
                "moved\x1b[31m",
                {display("n", 3), debug("p", "x\ny")},
                {{"tick", {}}, {"save", {display("clip", 1)}}},
                time,
                "main"};
    std::string plain = format_line(event, 12, Colour::Off);
    std::string coloured = format_line(event, 12, Colour::Ansi);
    EXPECT_NE(plain, coloured);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(strip_sgr(coloured), plain) << level_name(level);
  }
}

TEST(ThreadLabel, MainNamedAndUnnamedThreads) {
  EXPECT_EQ(current_thread_label(), "main");
  std::string unnamed;
  std::thread([&] { unnamed = current_thread_label(); }).join();
  EXPECT_TRUE(::torvex::test_support::regex_match(unnamed, std::string(R"(ThreadId\(\d{2,}\))")))
      << unnamed;
  EXPECT_NE(unnamed, "ThreadId(01)");
  auto named =
      base::spawn_named("torvex-audio-system-console", [&] { unnamed = current_thread_label(); });
  ASSERT_TRUE(named);
  named->join();
  EXPECT_EQ(unnamed, "torvex-audio-system-console");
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
  TORVEX_DEBUG(kLineTarget, "filtered out");
  {
    Span outer(Level::Info, kLineTarget, "recording", {display("id", 7)});
    Span inner(Level::Info, kLineTarget, "save");
    TORVEX_INFO(kLineTarget, "clip saved", debug("path", "a\"b"), display("frames", 60));
  }
  TORVEX_WARN(kLineTarget, "disk low");
  set_stderr_output(false);
  TORVEX_ERROR(kLineTarget, "silenced");
  set_stderr_output(true);
  std::string text = err.finish();

  const std::string expected =
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO +main recording\{id=7\}:save: torvex_core::log_test: clip saved path="a\\"b" frames=60
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN +main torvex_core::log_test: disk low
)";
  EXPECT_TRUE(::torvex::test_support::regex_match(text, expected)) << text;
}

TEST_F(StderrTest, ShortThreadNamesAlignToTheLongestPrintedSoFar) {
  StderrFile err;
  auto audio = base::spawn_named("torvex-audio-system-console",
                                 [] { TORVEX_INFO(kLineTarget, "from audio"); });
  ASSERT_TRUE(audio);
  audio->join();
  TORVEX_INFO(kLineTarget, "from main");
  std::string text = err.finish();

  // Earlier tests of this process may have printed a longer name.
  std::size_t width = thread_name_width();
  ASSERT_GE(width, 27u);
  std::string padded_main = std::string(width - 4, ' ') + "main";
  EXPECT_NE(text.find(" " + padded_main + " torvex_core::log_test: from main\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("torvex-audio-system-console torvex_core::log_test: from audio\n"),
            std::string::npos)
      << text;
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
        TORVEX_INFO(kLineTarget, "tick", display("thread", t), display("payload", payload));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = err.finish();

  const std::string line =
      R"(\S+Z  INFO +ThreadId\(\d+\) torvex_core::log_test: tick thread=\d payload=x{300})";
  std::istringstream in(text);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(::torvex::test_support::regex_match(l, line)) << l;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace torvex::log
