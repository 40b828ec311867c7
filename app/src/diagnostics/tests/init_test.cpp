// init_diagnostics installs process-wide state once, so every case runs in
// a forked child (a death test) and the parent looks at what it left: log
// files, its standard error and the reports a loopback receiver got.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/diagnostics/diagnostics.h"
#include "app/src/diagnostics/tests/crash_receiver.h"
#include "app/src/diagnostics/tests/test_support.h"
#include "core/src/json/text_reader.h"
#include "core/src/log/file_output.h"
#include "core/src/log/log.h"
#include "core/src/log/pipeline.h"
#include "platform/known_folders/known_folders.h"
#include "tests/support/regex.h"

namespace {
// Set in a death test's child. The child is forked while the crash
// receiver's thread runs; that thread's memory is reachable only from its
// own stack and storage, which the child does not have, so the leak check
// at the child's exit would count it.
bool in_death_test_child = false;
}  // namespace

// The leak checker asks this before it runs.
extern "C" int __lsan_is_turned_off() { return in_death_test_child ? 1 : 0; }

namespace torvex::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CrashReceiver;
using testing::lines_of;
using testing::read_file;
using testing::strip_sgr;
using testing::TempDir;

constexpr const char* kCloudTarget = "torvex_desktop_lib::commands::cloud";
constexpr const char* kSettings = "torvex_desktop_lib::settings";
constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// The child's environment: a temporary home, the filter and the endpoint.
void enter_child(const TempDir& home, std::optional<std::string> filter, std::string endpoint) {
  in_death_test_child = true;
  // A child that hangs dies of the alarm, so the test fails instead of
  // holding the run until its time limit.
  ::alarm(120);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  if (filter) {
    ::setenv("TORVEX_LOG", filter->c_str(), 1);
  } else {
    ::unsetenv("TORVEX_LOG");
  }
  ::setenv("TORVEX_CRASH_REPORT_ENDPOINT", endpoint.c_str(), 1);
  testing::redirect_stderr(home.path() / "stderr");
}

// What the setup routine passes: "logs" in the local application data.
fs::path setup_log_dir() { return *platform::known_folders::app_local_data_dir() / "logs"; }

fs::path logs_of(const TempDir& home) {
  return home.path() / "data" / std::string(platform::known_folders::app_identifier()) / "logs";
}

std::vector<std::string> file_lines(const TempDir& home) {
  std::vector<std::string> lines;
  if (!fs::exists(logs_of(home))) return lines;
  for (const auto& entry : fs::directory_iterator(logs_of(home))) {
    for (auto& line : lines_of(read_file(entry.path()))) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> stderr_lines(const TempDir& home) {
  return lines_of(read_file(home.path() / "stderr"));
}

bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& line : lines) {
    if (strip_sgr(line).ends_with(tail)) return true;
  }
  return false;
}

TEST(InitDiagnosticsDeathTest, WritesTheFirstLineToTodaysFileAndTheConsole) {
  TempDir home;
  EXPECT_EXIT(
      {
        enter_child(home, std::nullopt, "");
        init_diagnostics(setup_log_dir());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const fs::path file =
      logs_of(home) / log::DailyFileOutput::file_name("torvex-desktop.log", log::now());
  ASSERT_TRUE(fs::exists(file)) << file;
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  const std::string first = std::string("^") + kTime +
                            "  INFO +main torvex_desktop_lib::diagnostics: initialized Torvex file "
                            "and console logging path=.+$";
  EXPECT_TRUE(::torvex::test_support::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" path=" + logs_of(home).string())) << lines[0];

  auto err = stderr_lines(home);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("\x1b["), std::string::npos);
  EXPECT_EQ(strip_sgr(err[0]), lines[0]);
}

TEST(InitDiagnosticsDeathTest, FilterFromTheEnvironmentDecidesBeforeFormatting) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> written;  // messages, in both outputs
  };
  const Case cases[] = {
      {std::nullopt, {"initialized Torvex file and console logging", "info of settings"}},
      {"warn,torvex_desktop_lib::commands=debug", {"debug of cloud"}},
      {"nonsense=", {"initialized Torvex file and console logging", "info of settings"}},
  };
  for (const auto& c : cases) {
    TempDir home;
    // The exit code counts the field formatters that ran: one per written
    // event of the three below, none for a rejected one.
    EXPECT_EXIT(
        {
          enter_child(home, c.filter, "");
          init_diagnostics(setup_log_dir());
          static int formatted = 0;
          auto counted = [] { return ++formatted; };
          TORVEX_DEBUG(kSettings, "debug of settings", log::display("n", counted()));
          TORVEX_DEBUG(kCloudTarget, "debug of cloud", log::display("n", counted()));
          TORVEX_INFO(kSettings, "info of settings", log::display("n", counted()));
          std::exit(formatted);
        },
        ::testing::ExitedWithCode(1), "");

    for (const auto& lines : {file_lines(home), stderr_lines(home)}) {
      std::vector<std::string> messages;
      const std::string layout =
          std::string("^") + kTime + " +[A-Z]+ +main ([a-z_:]+): ([a-z A-Z]+)( .*)?$";
      for (const auto& line : lines) {
        std::string plain = strip_sgr(line);
        const auto m = ::torvex::test_support::regex_groups(plain, layout);
        ASSERT_TRUE(m) << plain;
        messages.push_back((*m)[2]);
      }
      EXPECT_EQ(messages, c.written) << c.filter.value_or("<unset>");
    }
  }
}

TEST(InitDiagnosticsDeathTest, FallbacksAreToldOnceOnStandardError) {
  TempDir home;
  // A plain file where the logs directory should be: nothing can be created.
  std::ofstream(home.path() / "blocker") << "x";
  const fs::path blocked = home.path() / "blocker" / "logs";
  const fs::path second = home.path() / "second" / "logs";
  EXPECT_EXIT(
      {
        enter_child(home, std::nullopt, "");
        init_diagnostics(blocked);
        TORVEX_WARN(kSettings, "console still works");
        init_diagnostics(second);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  auto err = stderr_lines(home);
  ASSERT_EQ(err.size(), 4u) << read_file(home.path() / "stderr");
  EXPECT_TRUE(
      err[0].starts_with("failed to open the Torvex log file; log_dir=" + blocked.string() + ": "))
      << err[0];
  EXPECT_TRUE(err[0].ends_with("; logging to the console only")) << err[0];
  EXPECT_TRUE(has_line_ending(
      {err[1]}, "initialized Torvex file and console logging path=" + blocked.string()));
  EXPECT_TRUE(has_line_ending({err[2]}, "console still works"));
  EXPECT_EQ(err[3], "failed to initialize Torvex tracing; log_dir=" + second.string() +
                        ": a log destination is already installed");
}

TEST(InitDiagnosticsDeathTest, ErrorsReachTheServiceWithTagsAndUserAndSurviveExit) {
  CrashReceiver receiver(CrashReceiver::Mode::Slow);
  TempDir home;
  EXPECT_EXIT(
      {
        enter_child(home, std::nullopt, receiver.endpoint());
        init_diagnostics(setup_log_dir());
        apply_crash_report_session_tags();
        set_crash_report_user("user-1");
        TORVEX_INFO(kSettings, "before the failure");
        TORVEX_ERROR(kCloudTarget, "first failure", log::display("clip", 7));
        flush_crash_reports();
        set_crash_report_user(std::nullopt);
        // At exit the second report still waits for its answer and the third
        // is queued behind it, as are many of the lines: all of them are
        // written and sent before the process ends.
        TORVEX_ERROR(kCloudTarget, "second failure");
        TORVEX_ERROR(kCloudTarget, "third failure");
        for (int i = 0; i < 5000; ++i) TORVEX_INFO(kSettings, "burst", log::display("i", i));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(receiver.wait_for_requests(3, 5s));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto first = json::parse(requests[0].body);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["message"].as_string(), "first failure");
  EXPECT_EQ((*first)["fields"]["clip"].as_string(), "7");
  EXPECT_EQ((*first)["user"]["id"].as_string(), "user-1");
  EXPECT_EQ((*first)["tags"]["app.layer"].as_string(), "native");
  EXPECT_EQ((*first)["tags"]["session.id"].as_string().size(), 36u);
  EXPECT_EQ((*first)["tags"].as_object().size(), 9u);
  std::vector<std::string> crumbs;
  for (const auto& crumb : (*first)["breadcrumbs"].as_array()) {
    crumbs.push_back(crumb.find("message")->as_string());
  }
  EXPECT_EQ(crumbs, (std::vector<std::string>{"initialized Torvex file and console logging",
                                              "before the failure"}));
  auto second = json::parse(requests[1].body);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["message"].as_string(), "second failure");
  EXPECT_TRUE((*second)["user"].is_null());

  EXPECT_EQ((*json::parse(requests[2].body))["message"].as_string(), "third failure");

  int burst = 0;
  for (const auto& line : file_lines(home)) burst += line.find(": burst i=") != std::string::npos;
  EXPECT_EQ(burst, 5000);
}

TEST(InitDiagnosticsDeathTest, UncaughtExceptionOfAWorkerIsReportedBeforeTheAbort) {
  CrashReceiver receiver;
  TempDir home;
  EXPECT_EXIT(
      {
        enter_child(home, std::nullopt, receiver.endpoint());
        init_diagnostics(setup_log_dir());
        apply_crash_report_session_tags();
        std::thread([] { throw std::runtime_error("worker exploded: disk on fire"); }).join();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");

  ASSERT_TRUE(receiver.wait_for_requests(1, 5s));
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto report = json::parse(requests[0].body);
  ASSERT_TRUE(report) << requests[0].body;
  EXPECT_EQ((*report)["level"].as_string(), "fatal");
  EXPECT_EQ((*report)["exception"]["type"].as_string(), "std::runtime_error");
  EXPECT_EQ((*report)["exception"]["value"].as_string(), "worker exploded: disk on fire");
  EXPECT_FALSE((*report)["exception"]["backtrace"].as_array().empty());
  EXPECT_EQ((*report)["tags"].as_object().size(), 9u);
  EXPECT_TRUE(::torvex::test_support::regex_match((*report)["thread"].as_string(),
                                                  std::string(R"(ThreadId\(\d+\))")));
}

}  // namespace
}  // namespace torvex::diagnostics
