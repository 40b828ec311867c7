#pragma once
// Who is asking: token user SIDs, the elevation the helpers need, the check
// of the requesting desktop process, the session pipe name rule, and the
// run of the user's collector task with the wait for its instance. Blocking;
// the Task Scheduler calls join the multithreaded COM apartment of the
// calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"
#include "platform/task_scheduler/task_scheduler.h"
#include "platform/token/token.h"

namespace torvex::input_host::persistent {

inline constexpr std::string_view kSessionPipePrefix = "\\\\.\\pipe\\torvexd-input-session-";

/// The token user's SID in its string form.
std::expected<std::string, std::string> token_user_sid_string(const platform::token::Token& token);
std::expected<std::string, std::string> current_process_user_sid_string();

/// Success only when this process's token is elevated.
std::expected<void, std::string> require_elevated_for_authorization();

/// The requester as verify_requesting_process found it.
struct RequestingProcess {
  std::string sid;
  platform::process::ProcessHandle process;
  std::uint32_t session = 0;
};

/// Alive, started at `creation_time`, under this process's user and session.
std::expected<RequestingProcess, std::string> verify_requesting_process(
    std::uint32_t pid, std::uint64_t creation_time);

/// "\\.\pipe\torvexd-input-session-<pid>-<nonce>", at most 200 bytes, with a
/// nonce of 16 or more hex digits and hyphens.
std::expected<void, std::string> validate_session_pipe_name(std::uint32_t pid,
                                                            std::uint64_t creation_time,
                                                            std::string_view name);

/// A started collector instance; keeps the COM initialisation of the thread
/// that started it until dropped, which must happen on that thread.
class RunningCollector {
 public:
  RunningCollector(std::unique_ptr<platform::task_scheduler::RunningTask> task,
                   ComInitialization com)
      : com_(std::move(com)), task_(std::move(task)) {}

  platform::task_scheduler::RunningTask& task() { return *task_; }

 private:
  ComInitialization com_;  // declared first: dropped after the task
  std::unique_ptr<platform::task_scheduler::RunningTask> task_;
};

/// Runs this user's collector task for the desktop's own process.
std::expected<RunningCollector, std::string> request_collector_session(
    std::uint32_t owner_pid, std::uint64_t owner_creation_time, std::string_view pipe_name);

/// Waits, polling every 50 ms on `clock`, until the instance is no longer
/// running, at most `timeout`.
std::expected<void, std::string> wait_collector_instance_exit(
    platform::task_scheduler::RunningTask& task, std::chrono::milliseconds timeout,
    platform::clock::Clock& clock);

}  // namespace torvex::input_host::persistent
