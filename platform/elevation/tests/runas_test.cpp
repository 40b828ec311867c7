// The "runas" stand-in: nothing starts before the prompt is answered, an
// approved program gets its split argument line, its folder and an
// elevated token record before it runs, and the refusals carry the
// system's texts.

#include <poll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/com/sim.h"
#include "platform/elevation/runas.h"
#include "platform/process/process.h"
#include "platform/sim/elevation.h"
#include "platform/token/token.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::elevation {
namespace {

namespace fs = std::filesystem;

class Runas : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("torvex-runas", false);
    fs::create_directories(home_->root() / "sim");
    fs::permissions(home_->root() / "sim", fs::perms::owner_all);
    ::setenv("TORVEX_SIM_SYSTEM_DIR", (home_->root() / "sim").c_str(), 1);
    sim::elevation::reset_prompts();
    // A helper that logs its arguments, folder and token, then exits 3.
    program_ = home_->root() / "bin" / "helper";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_)
        << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.log\"\npwd >> \"$0.log\"\nexit 3\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    sim::elevation::reset_prompts();
    sim::com::reset();
    home_.reset();
  }

  std::string log() {
    std::ifstream in(program_.string() + ".log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<test_support::ScopedTempHome> home_;
  fs::path program_;
};

TEST_F(Runas, ApprovedProgramRunsElevatedWithItsArguments) {
  auto started = std::async(std::launch::async, [&] {
    return shell_execute_runas(program_.string(), "--enable --owner-pid 7 --owner-start  9");
  });
  for (int i = 0; i < 10'000 && !sim::elevation::prompt_open(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs::exists(program_.string() + ".log")) << "nothing runs before the answer";
  sim::elevation::answer_prompt({true, std::nullopt});
  auto handle = started.get();
  ASSERT_TRUE(handle);
  const auto start = process::creation_time(handle->pid());
  ASSERT_TRUE(start);
  auto record = token::find_record(handle->pid(), *start);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->elevated);
  pollfd exited{handle->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 10'000), 1);
  EXPECT_EQ(exit_code(*handle).value(), 3u);
  // Split at single spaces: a double space gives an empty argument.
  EXPECT_EQ(log(),
            "--enable|--owner-pid|7|--owner-start||9|" + program_.parent_path().string() + "\n");
}

TEST_F(Runas, RefusalsCarryTheSystemText) {
  struct Case {
    const char* name;
    sim::elevation::RunasFault fault;
    bool answer;
    RunasFailure::Step step;
    std::string text;
  };
  const Case cases[] = {
      {"declined", sim::elevation::RunasFault::None, false, RunasFailure::Step::Prompt,
       "The operation was canceled by the user. (0x800704C7)"},
      {"blocked", sim::elevation::RunasFault::Blocked, true, RunasFailure::Step::Prompt,
       "This program is blocked by group policy. For more information, contact your system "
       "administrator. (0x800704EC)"},
      {"no handle", sim::elevation::RunasFault::NoHandle, true, RunasFailure::Step::NoHandle, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::elevation::reset_prompts();
    sim::elevation::set_runas_fault(c.fault);
    sim::elevation::answer_prompt({c.answer, std::nullopt});
    auto result = shell_execute_runas(program_.string(), "--install");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, c.step);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().error.text(), c.text);
    }
    EXPECT_FALSE(fs::exists(program_.string() + ".log"));
  }
  sim::com::fail_next(win32::kEOutOfMemory);
  auto com = shell_execute_runas(program_.string(), "--install");
  ASSERT_FALSE(com);
  EXPECT_EQ(com.error().step, RunasFailure::Step::ComInit);
}

}  // namespace
}  // namespace torvex::platform::elevation
