// Running the user's collector task: the command line and token record the
// instance gets, the requester checks before anything starts, and the wait
// for the instance on an injected clock.

#include "core/src/input_host/windows/persistent/identity.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/com/sim.h"
#include "platform/sim/machine_state.h"

extern char** environ;

namespace torvex::input_host::persistent {
namespace {

namespace tsim = platform::sim::task_scheduler;
namespace proc = platform::process;
constexpr int ts_unknown_state = platform::task_scheduler::kTaskStateUnknown;

// Time moves by what is slept; each sleep also yields a little real time so
// the instance can get on.
class SteppingClock final : public platform::clock::Clock {
 public:
  platform::clock::SteadyTime now_steady() override { return now_; }
  platform::clock::SystemTime now_system() override { return {}; }
  void sleep_until(platform::clock::SteadyTime deadline) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (deadline > now_) now_ = deadline;
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                  platform::clock::SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    sleep_until(deadline);
    return pred();
  }

 private:
  platform::clock::SteadyTime now_{};
};

pid_t spawn_sleeper() {
  pid_t pid = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

class Request : public testing::MachineTest {
 protected:
  void SetUp() override {
    install();
    authorize(collector_definition());
    pid_ = proc::current_process_id();
    start_ = *proc::creation_time(pid_);
    name_ = fmt::format("{}{}-9f1c2b7e-4d3a-4b8e-9a6f-0c1d2e3f4a5b", kSessionPipePrefix, pid_);
  }

  void collector_script(const std::string& body) {
    std::ofstream(collector_) << "#!/bin/sh\n" << body << "\n";
  }

  std::string request_text(std::uint32_t pid, std::uint64_t start, const std::string& name) {
    auto running = request_collector_session(pid, start, name);
    return running ? "started" : running.error();
  }

  std::uint32_t pid_ = 0;
  std::uint64_t start_ = 0;
  std::string name_;
  SteppingClock clock_;
};

TEST_F(Request, StartsTheProtectedCollectorWithTheSessionArguments) {
  const auto argv_file = state_ / "probe-argv";
  collector_script(
      fmt::format("printf '%s\\n' \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'", argv_file.string()));
  std::uint32_t instance = 0;
  {
    auto running = request_collector_session(pid_, start_, name_);
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(platform::sim::com::depth(), 1);
    instance = running->task().pid();
    ASSERT_TRUE(wait_collector_instance_exit(running->task(), std::chrono::seconds(30), clock_));
  }
  EXPECT_EQ(platform::sim::com::depth(), 0);

  std::ifstream in(argv_file);
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  const std::vector<std::string> want{
      "--session", "--owner-pid", std::to_string(pid_), "--owner-start", std::to_string(start_),
      "--pipe",    name_};
  EXPECT_EQ(argv, want);

  // Its token: the task's user, elevated, in our session.
  auto state = platform::sim::machine::read();
  ASSERT_TRUE(state);
  bool found = false;
  for (const auto& record : *state->find("tokens")->array_items()) {
    if (record.find("pid")->integer() != std::int64_t{instance}) continue;
    found = true;
    EXPECT_EQ(*record.find("sid")->string(), user_sid_);
    EXPECT_EQ(record.find("elevated")->boolean(), true);
    EXPECT_EQ(record.find("session")->integer(), 1);
  }
  EXPECT_TRUE(found);

  // A filtered token makes one instance unelevated, scripted in this
  // process or through the machine state, as another process would.
  const auto next_instance_elevated = [&]() -> std::optional<bool> {
    auto run = request_collector_session(pid_, start_, name_);
    if (!run) return std::nullopt;
    const auto run_pid = run->task().pid();
    if (!wait_collector_instance_exit(run->task(), std::chrono::seconds(30), clock_)) {
      return std::nullopt;
    }
    const auto after = platform::sim::machine::read();
    if (!after) return std::nullopt;
    for (const auto& record : *after->find("tokens")->array_items()) {
      if (record.find("pid")->integer() == std::int64_t{run_pid}) {
        return record.find("elevated")->boolean();
      }
    }
    return std::nullopt;
  };
  tsim::next_run_unelevated();
  EXPECT_EQ(next_instance_elevated(), false);
  ASSERT_TRUE(tsim::script_unelevated_run());
  EXPECT_EQ(next_instance_elevated(), false);
  EXPECT_EQ(next_instance_elevated(), true);
}

TEST_F(Request, WaitEndsAtOnceOrAtItsDeadline) {
  collector_script("exec sleep 30");
  auto running = request_collector_session(pid_, start_, name_);
  ASSERT_TRUE(running) << running.error();
  const auto before = clock_.now_steady();
  EXPECT_EQ(
      wait_collector_instance_exit(running->task(), std::chrono::milliseconds(500), clock_).error(),
      "scheduled collector did not exit before its deadline");
  EXPECT_GE(clock_.now_steady() - before, std::chrono::milliseconds(500));
  platform::sim::calls::set_value("get_State", ts_unknown_state);
  EXPECT_EQ(wait_collector_instance_exit(running->task(), std::chrono::seconds(1), clock_).error(),
            "scheduler could not confirm collector instance state");
  platform::sim::calls::reset();
  platform::sim::calls::fail("Refresh", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(wait_collector_instance_exit(running->task(), std::chrono::seconds(1), clock_).error(),
            "Task Scheduler: Access is denied. (0x80070005)");

  ::kill(static_cast<pid_t>(running->task().pid()), SIGKILL);
  EXPECT_TRUE(wait_collector_instance_exit(running->task(), std::chrono::seconds(30), clock_));
  // Ended: no further polling.
  const auto ended = clock_.now_steady();
  EXPECT_TRUE(wait_collector_instance_exit(running->task(), std::chrono::seconds(30), clock_));
  EXPECT_EQ(clock_.now_steady(), ended);
}

TEST_F(Request, RefusesEveryOtherRequester) {
  const std::string nonce_text = "invalid session pipe nonce";
  const std::string name_text = "invalid session pipe name";
  const std::string other_account =
      "approval must use the desktop's Windows account and session; alternate administrator "
      "credentials are not supported";
  const std::string exited = "requesting desktop exited or its PID was reused";
  const auto prefix = fmt::format("{}{}-", kSessionPipePrefix, pid_);

  const pid_t parent = ::getppid();
  const auto parent_start = *proc::creation_time(static_cast<std::uint32_t>(parent));
  const pid_t other_user = spawn_sleeper();
  const pid_t other_session = spawn_sleeper();
  const pid_t reaped = spawn_sleeper();
  ASSERT_GT(other_user, 0);
  ASSERT_GT(other_session, 0);
  ASSERT_GT(reaped, 0);
  const auto start_of = [](pid_t pid) {
    return *proc::creation_time(static_cast<std::uint32_t>(pid));
  };
  const auto reaped_start = start_of(reaped);
  ::kill(reaped, SIGKILL);
  ::waitpid(reaped, nullptr, 0);
  ASSERT_TRUE(platform::token::write_record(static_cast<std::uint32_t>(other_user),
                                            start_of(other_user),
                                            {"S-1-5-21-5-5-5-1002", false, 1}));
  ASSERT_TRUE(platform::token::write_record(static_cast<std::uint32_t>(other_session),
                                            start_of(other_session), {user_sid_, false, 2}));
  auto name_for = [](pid_t pid) {
    return fmt::format("{}{}-0123456789abcdef", kSessionPipePrefix, pid);
  };

  struct Case {
    const char* what;
    std::uint32_t pid;
    std::uint64_t start;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"pid 0", 0, start_, name_, "invalid owner identity"},
      {"start 0", pid_, 0, name_, "invalid owner identity"},
      {"15-character nonce", pid_, start_, prefix + "0123456789abcde", nonce_text},
      {"16-character nonce", pid_, start_, prefix + "0123456789ABCDEF", "started"},
      {"a g in the nonce", pid_, start_, prefix + "0123456789abcdeg", nonce_text},
      {"another pid's name", pid_, start_, name_for(parent), name_text},
      {"201 bytes", pid_, start_, prefix + std::string(201 - prefix.size(), 'a'), name_text},
      {"200 bytes", pid_, start_, prefix + std::string(200 - prefix.size(), 'a'), "started"},
      {"our FILETIME + 1", pid_, start_ + 1, name_, exited},
      {"a reaped child", static_cast<std::uint32_t>(reaped), reaped_start, name_for(reaped),
       exited},
      {"another live pid", static_cast<std::uint32_t>(parent), parent_start, name_for(parent),
       "desktop must request its own collector session"},
      {"another user", static_cast<std::uint32_t>(other_user), start_of(other_user),
       name_for(other_user), other_account},
      {"another session", static_cast<std::uint32_t>(other_session), start_of(other_session),
       name_for(other_session), other_account},
  };
  collector_script("exit 0");
  for (const auto& c : cases) {
    auto running = request_collector_session(c.pid, c.start, c.name);
    EXPECT_EQ(running ? "started" : running.error(), c.want) << c.what;
    if (running) {
      EXPECT_TRUE(wait_collector_instance_exit(running->task(), std::chrono::seconds(30), clock_));
    }
  }
  for (pid_t pid : {other_user, other_session}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // The installation is checked before Task Scheduler is asked.
  protect(collector_, "O:BAD:P(A;;FA;;;SY)(A;;FW;;;BU)");
  EXPECT_EQ(request_text(pid_, start_, name_),
            "protected path " + collector_.string() +
                ": DACL grants an untrusted write, delete, or security-control right");
  protect(collector_, testing::kProtectedSddl);
  platform::sim::calls::fail("RunEx", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(request_text(pid_, start_, name_), "Task Scheduler: Access is denied. (0x80070005)");
  EXPECT_EQ(platform::sim::com::depth(), 0);
}

}  // namespace
}  // namespace torvex::input_host::persistent
