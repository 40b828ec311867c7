#include "platform/elevation/runas.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/com.h"
#include "platform/sim/elevation.h"
#include "platform/token/token.h"

namespace torvex::platform::elevation {
namespace {

using sim::elevation::PromptAnswer;
using sim::elevation::RunasFault;

struct Prompts {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PromptAnswer> answers;  // for the open prompt, else the next
  std::uint64_t open = 0;
  std::uint64_t shown = 0;
  RunasFault fault = RunasFault::None;
  bool closed = false;
};

Prompts& prompts() {
  static Prompts state;
  return state;
}

win32::Error last_error(std::uint32_t code) { return {win32::hresult_from_win32(code)}; }

// Shows the prompt and waits for the user's answer.
PromptAnswer ask_user() {
  auto& p = prompts();
  std::unique_lock lock(p.mutex);
  ++p.shown;
  ++p.open;
  p.changed.notify_all();
  p.changed.wait(lock, [&] { return p.closed || !p.answers.empty(); });
  --p.open;
  if (p.closed && p.answers.empty()) return {};
  auto answer = p.answers.front();
  p.answers.pop_front();
  return answer;
}

std::vector<std::string> split_arguments(const std::string& line) {
  std::vector<std::string> parts;
  if (line.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const auto space = line.find(' ', start);
    parts.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return parts;
}

std::string own_sid() {
  const auto pid = process::current_process_id();
  if (auto start = process::creation_time(pid)) {
    if (auto record = token::find_record(pid, *start)) return record->sid;
  }
  return token::uid_sid(::getuid());
}

// Starts the program held back until its token record is written, so it
// never runs without one.
std::expected<process::ProcessHandle, RunasFailure> start_elevated(const std::string& program,
                                                                   const std::string& arguments,
                                                                   const std::string& directory,
                                                                   const std::string& sid) {
  std::vector<std::string> args{program};
  for (auto& part : split_arguments(arguments)) args.push_back(std::move(part));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0)
    return std::unexpected(RunasFailure{RunasFailure::Step::Prompt, last_error(8)});
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    return std::unexpected(RunasFailure{RunasFailure::Step::Prompt, last_error(8)});
  }
  if (child == 0) {
    ::close(gate[1]);
    char go = 0;
    if (::read(gate[0], &go, 1) != 1 || go != 1) ::_exit(127);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(gate[0]);
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  auto start = process::creation_time(static_cast<std::uint32_t>(child));
  auto session = process::process_id_to_session_id(process::current_process_id());
  bool recorded = false;
  if (fd >= 0 && start) {
    recorded = token::write_record(static_cast<std::uint32_t>(child), *start,
                                   {sid, true, session ? *session : 1u})
                   .has_value();
  }
  const char go = recorded ? 1 : 0;
  (void)::write(gate[1], &go, 1);
  ::close(gate[1]);
  if (!recorded) {
    if (fd >= 0) ::close(fd);
    ::waitpid(child, nullptr, 0);
    return std::unexpected(RunasFailure{RunasFailure::Step::Prompt, last_error(5)});
  }
  return process::ProcessHandle(fd, static_cast<std::uint32_t>(child));
}

}  // namespace

std::expected<process::ProcessHandle, RunasFailure> shell_execute_runas(
    const std::string& program, const std::string& arguments) {
  auto com = com::co_initialize_ex(com::kCoinitApartmentThreaded | com::kCoinitDisableOle1Dde);
  if (!com) return std::unexpected(RunasFailure{RunasFailure::Step::ComInit, com.error()});
  struct Uninit {
    ~Uninit() { com::co_uninitialize(); }
  } uninit;
  const auto parent = std::filesystem::path(program).parent_path();
  if (parent.empty()) return std::unexpected(RunasFailure{RunasFailure::Step::NoParent, {}});

  RunasFault fault;
  {
    std::lock_guard lock(prompts().mutex);
    fault = prompts().fault;
  }
  if (fault == RunasFault::Blocked) {
    return std::unexpected(
        RunasFailure{RunasFailure::Step::Prompt, last_error(kErrorAccessDisabledByPolicy)});
  }
  auto answer = ask_user();
  if (!answer.approve) {
    return std::unexpected(RunasFailure{RunasFailure::Step::Prompt, last_error(kErrorCancelled)});
  }
  if (fault == RunasFault::NoHandle)
    return std::unexpected(RunasFailure{RunasFailure::Step::NoHandle, {}});
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) {
    return std::unexpected(RunasFailure{RunasFailure::Step::Prompt, last_error(2)});
  }
  return start_elevated(program, arguments, parent.string(), answer.sid.value_or(own_sid()));
}

std::expected<std::uint32_t, win32::Error> exit_code(const process::ProcessHandle& process) {
  if (!process.valid()) return std::unexpected(last_error(6));
  siginfo_t info{};
  constexpr idtype_t kPidfd = static_cast<idtype_t>(3);  // P_PIDFD
  if (::waitid(kPidfd, static_cast<id_t>(process.fd()), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return std::unexpected(last_error(6));
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  // Killed by a signal: what Windows reports for a terminated process.
  return 1u;
}

}  // namespace torvex::platform::elevation

namespace torvex::platform::sim::elevation {

using platform::elevation::prompts;

void answer_prompt(PromptAnswer answer) {
  auto& p = prompts();
  {
    std::lock_guard lock(p.mutex);
    p.answers.push_back(std::move(answer));
  }
  p.changed.notify_all();
}

bool prompt_open() {
  std::lock_guard lock(prompts().mutex);
  return prompts().open > 0;
}

std::uint64_t prompts_shown() {
  std::lock_guard lock(prompts().mutex);
  return prompts().shown;
}

void set_runas_fault(RunasFault fault) {
  std::lock_guard lock(prompts().mutex);
  prompts().fault = fault;
}

void close_prompts() {
  auto& p = prompts();
  {
    std::lock_guard lock(p.mutex);
    p.closed = true;
  }
  p.changed.notify_all();
}

void reset_prompts() {
  auto& p = prompts();
  std::lock_guard lock(p.mutex);
  p.answers.clear();
  p.fault = RunasFault::None;
  p.shown = 0;
  p.closed = false;
}

}  // namespace torvex::platform::sim::elevation
