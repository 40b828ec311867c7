/*
 * Establishes which desktop process is asking and starts the collector task for it. A process id
 * alone can be reused, so a requester is identified by id and creation time together, then
 * compared with this process by user SID and session. The session request runs its checks in
 * order, from pipe name and requester to installation and task state, and reaches the scheduler's
 * run call only when they have all passed. The started instance carries the COM initialisation
 * with it, and a separate polling wait follows an instance until it ends.
 */
#include "core/src/input_host/windows/persistent/identity.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/com/com.h"
#include "platform/win32/wide.h"

namespace torvex::input_host::persistent {
namespace proc = platform::process;
namespace tok = platform::token;
namespace {

// Covers three cases alike: no process has the id, the process has ended, or its creation time
// differs from the one given.
constexpr const char* kExitedOrReused = "requesting desktop exited or its PID was reused";
constexpr const char* kOtherAccount =
    "approval must use the desktop's Windows account and session; alternate administrator "
    "credentials are not supported";

}  // namespace

std::expected<std::string, std::string> token_user_sid_string(const tok::Token& token) {
  const std::uint32_t size = tok::token_user_size(token);
  if (size <= 15) return std::unexpected("missing Windows user identity");
  // The reported size is rounded up to a multiple of 8 before the read, so 44 bytes becomes (44 +
  // 7) / 8 * 8 = 48.
  auto sid = tok::token_user(token, (size + 7) / 8 * 8);
  if (!sid) return std::unexpected(scheduler_error_text(sid.error()));
  auto text = platform::security::sid_to_string(*sid);
  if (!text) return std::unexpected(scheduler_error_text(text.error()));
  return std::move(*text);
}

std::expected<std::string, std::string> current_process_user_sid_string() {
  auto token = tok::current_process_token();
  if (!token) return std::unexpected(scheduler_error_text(token.error()));
  return token_user_sid_string(*token);
}

// A token that cannot be read gives the system's error; the approval text is kept for a token that
// was read and is not elevated.
std::expected<void, std::string> require_elevated_for_authorization() {
  auto token = tok::current_process_token();
  if (!token) return std::unexpected(scheduler_error_text(token.error()));
  auto elevated = tok::token_elevation(*token);
  if (!elevated) return std::unexpected(scheduler_error_text(elevated.error()));
  if (!*elevated) {
    return std::unexpected("administrator approval is required to change persistent authorization");
  }
  return {};
}

// Opens the process first and asks the questions afterwards. Windows does not reuse an id while a
// handle to its process is open, so the later session lookup by pid still concerns the same
// process. The handle is handed to the caller in the result, which extends that guarantee for as
// long as it is kept.
std::expected<RequestingProcess, std::string> verify_requesting_process(
    std::uint32_t pid, std::uint64_t creation_time) {
  if (pid == 0 || creation_time == 0) return std::unexpected("invalid requesting process identity");
  auto process =
      proc::open_process(proc::kSynchronize | proc::kProcessQueryLimitedInformation, false, pid);
  if (!process) {
    // No process has the id any more: the requester is gone.
    if (process.error().code == platform::win32::hresult_from_win32(87)) {
      return std::unexpected(kExitedOrReused);
    }
    return std::unexpected(scheduler_error_text(process.error()));
  }
  auto created = proc::get_process_creation_time(*process);
  if (!created) return std::unexpected(scheduler_error_text(created.error()));
  auto running = proc::still_running(*process);
  if (!running) return std::unexpected(scheduler_error_text(running.error()));
  // Both tests are needed: a reused id shows another creation time, while an ended process can
  // still be opened and shows the right one.
  if (*created != creation_time || !*running) return std::unexpected(kExitedOrReused);
  auto token = tok::open_process_token(*process, tok::kTokenQuery);
  if (!token) return std::unexpected(scheduler_error_text(token.error()));
  auto sid = token_user_sid_string(*token);
  if (!sid) return std::unexpected(sid.error());
  auto session = proc::process_id_to_session_id(pid);
  if (!session) return std::unexpected(scheduler_error_text(session.error()));
  auto own_session = proc::process_id_to_session_id(proc::current_process_id());
  if (!own_session) return std::unexpected(scheduler_error_text(own_session.error()));
  auto own_sid = current_process_user_sid_string();
  if (!own_sid) return std::unexpected(own_sid.error());
  // Approving the elevation prompt with another administrator's credentials gives this process a
  // different SID, and the request ends here.
  if (*sid != *own_sid || *session != *own_session) return std::unexpected(kOtherAccount);
  return RequestingProcess{std::move(*sid), std::move(*process), *session};
}

std::expected<void, std::string> validate_session_pipe_name(std::uint32_t pid,
                                                            std::uint64_t creation_time,
                                                            std::string_view name) {
  if (pid == 0 || creation_time == 0) return std::unexpected("invalid owner identity");
  // The hyphen after the id closes the number, so a name made for process 4242 does not match the
  // prefix of process 42.
  const std::string prefix = fmt::format("{}{}-", kSessionPipePrefix, pid);
  if (name.size() > 200 || !name.starts_with(prefix)) {
    return std::unexpected("invalid session pipe name");
  }
  const auto nonce = name.substr(prefix.size());
  const bool hex_only = nonce.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
  // Hyphens count towards the 16 characters, so a 36-character GUID without braces passes.
  if (nonce.size() < 16 || !hex_only) return std::unexpected("invalid session pipe nonce");
  return {};
}

std::expected<RunningCollector, std::string> request_collector_session(
    std::uint32_t owner_pid, std::uint64_t owner_creation_time, std::string_view pipe_name) {
  if (auto ok = validate_session_pipe_name(owner_pid, owner_creation_time, pipe_name); !ok) {
    return std::unexpected(ok.error());
  }
  const std::vector<std::u16string> arguments{
      platform::win32::to_wide(std::to_string(owner_pid)),
      platform::win32::to_wide(std::to_string(owner_creation_time)),
      platform::win32::to_wide(pipe_name)};
  auto requester = verify_requesting_process(owner_pid, owner_creation_time);
  if (!requester) return std::unexpected(requester.error());
  if (owner_pid != proc::current_process_id()) {
    return std::unexpected("desktop must request its own collector session");
  }
  // Checked before the scheduler is opened, so a failed check means no task is looked up or run.
  if (auto ok = verify_protected_installation(); !ok) return std::unexpected(ok.error());
  auto opened = open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  // A null folder or task is not a failed call: it means nothing was registered, for anyone or for
  // this user, and each gets its own text.
  if (!opened->folder) return std::unexpected("admin-game hotkeys have not been enabled");
  auto task = open_collector_task(*opened->folder, requester->sid);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected("admin-game hotkeys have not been enabled for this user");
  auto enabled = (**task)->get_enabled();
  if (!enabled) return std::unexpected(scheduler_error_text(enabled.error()));
  if (!*enabled) {
    return std::unexpected(
        "helper authorization is paused; finish or retry its administrator update");
  }
  // run_ex is given a signed session, so an id above 2147483647 turns negative here and is
  // refused; 0xFFFFFFFF becomes -1.
  const auto session = static_cast<std::int32_t>(requester->session);
  if (session < 0) return std::unexpected("invalid Windows session ID");
  auto running =
      (**task)->run_ex(arguments, platform::task_scheduler::kTaskRunUseSessionId, session, u"");
  if (!running) return std::unexpected(scheduler_error_text(running.error()));
  // COM pointers must be released while COM is still initialised. Task, folder and root therefore
  // go before the initialisation moves out of the connection into the result.
  task->reset();
  opened->folder.reset();
  opened->root.reset();
  return RunningCollector(std::move(*running), opened->connection.take_com());
}

// Only watches; it does not stop the instance. The state is read before the deadline is tested, so
// even a zero timeout polls once. With 120 ms the polls fall at about 0, 50, 100 and 150 ms, and
// the last one reports the timeout.
std::expected<void, std::string> wait_collector_instance_exit(
    platform::task_scheduler::RunningTask& task, std::chrono::milliseconds timeout,
    platform::clock::Clock& clock) {
  namespace ts = platform::task_scheduler;
  const auto deadline = clock.now_steady() + timeout;
  while (true) {
    if (auto refreshed = task.refresh(); !refreshed) {
      // The instance can end between two polls, and the refresh then fails with this code, which
      // counts as a normal exit.
      if (refreshed.error().code == ts::kSchedETaskNotRunning) return {};
      return std::unexpected(scheduler_error_text(refreshed.error()));
    }
    auto state = task.state();
    if (!state) return std::unexpected(scheduler_error_text(state.error()));
    if (*state == ts::kTaskStateDisabled || *state == ts::kTaskStateReady) return {};
    // A state outside the four known ones is an error, not taken as an exit, so success means the
    // end was actually observed.
    if (*state != ts::kTaskStateQueued && *state != ts::kTaskStateRunning) {
      return std::unexpected("scheduler could not confirm collector instance state");
    }
    if (clock.now_steady() >= deadline) {
      return std::unexpected("scheduled collector did not exit before its deadline");
    }
    clock.sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace torvex::input_host::persistent
