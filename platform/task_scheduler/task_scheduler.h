#pragma once
// Stand-in for Task Scheduler 2.0 (ITaskService, ITaskFolder,
// IRegisteredTask, ITaskDefinition, IRunningTask) over the machine state
// (platform/sim/machine_state.h, key "scheduler"), so every process sees one
// scheduler. Creating the service needs COM on the calling thread
// (platform/com). Texts are UTF-16 as the BSTRs are. RunEx starts the
// task's action as a real process, outside the caller's process tree, and
// writes its token record (the principal's SID, elevated at run level
// highest, the session asked for) before the program runs. Failures are
// scripted by call name through platform/sim/fail_calls.h; folders and
// tasks are laid out through platform/task_scheduler/sim.h.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "platform/win32/error.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::task_scheduler {

using win32::Error;
using win32::Hresult;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr Hresult kFileNotFound = win32::hresult(0x80070002);
inline constexpr Hresult kSchedENoAccountInformation = win32::hresult(0x8004130F);
inline constexpr Hresult kSchedETaskNotRunning = win32::hresult(0x8004130B);
inline constexpr Hresult kCoENotInitialized = win32::hresult(0x800401F0);

inline constexpr int kTaskStateUnknown = 0;
inline constexpr int kTaskStateDisabled = 1;
inline constexpr int kTaskStateQueued = 2;
inline constexpr int kTaskStateReady = 3;
inline constexpr int kTaskStateRunning = 4;

inline constexpr int kActionExec = 0;
inline constexpr int kActionComHandler = 5;
inline constexpr int kLogonInteractiveToken = 3;
inline constexpr int kRunLevelLua = 0;
inline constexpr int kRunLevelHighest = 1;
inline constexpr std::int32_t kTaskRunUseSessionId = 4;
inline constexpr int kInstancesParallel = 0;
inline constexpr int kInstancesQueue = 1;
inline constexpr int kInstancesIgnoreNew = 2;
inline constexpr std::int32_t kTaskCreateOrUpdate = 0x6;
inline constexpr std::int32_t kTaskDontAddPrincipalAce = 0x10;
inline constexpr std::int32_t kTaskEnumHidden = 1;

struct Principal {
  std::u16string user_id;
  std::u16string group_id;
  int logon_type = kLogonInteractiveToken;
  int run_level = kRunLevelHighest;
};

struct Action {
  int type = kActionExec;
  std::u16string path;
  std::u16string arguments;
  std::u16string working_directory;
};

struct Settings {
  bool allow_demand_start = true;
  bool start_when_available = false;
  int restart_count = 0;
  int multiple_instances = 0;
  bool disallow_start_if_on_batteries = false;
  bool stop_if_going_on_batteries = false;
  bool run_only_if_idle = false;
  bool run_only_if_network_available = false;
  bool allow_hard_terminate = true;
  std::u16string execution_time_limit = u"PT0S";
  bool enabled = true;
};

/// ITaskDefinition: the parts the checks read.
struct Definition {
  int trigger_count = 0;
  Principal principal;
  std::vector<Action> actions;
  Settings settings;
};

/// IRunningTask: one started instance, tracked by its process.
class RunningTask : win32::LiveObject {
 public:
  RunningTask(process::ProcessHandle process, std::uint32_t pid);
  /// Refresh: SCHED_E_TASK_NOT_RUNNING once the process has ended.
  Result<void> refresh();
  /// get_State: running while the process runs, ready after.
  Result<int> state();
  std::uint32_t pid() const { return pid_; }

 private:
  process::ProcessHandle process_;
  std::uint32_t pid_ = 0;
};

/// IRegisteredTask. The changing calls need an elevated caller (else
/// E_ACCESSDENIED): a standard user may read and run tasks only.
class RegisteredTask : win32::LiveObject {
 public:
  explicit RegisteredTask(std::u16string path) : path_(std::move(path)) {}
  /// get_Name: the last part of the path.
  std::u16string name() const;
  /// GetInstances(0): how many started instances still run.
  Result<int> get_instances(std::int32_t flags);
  /// get_State: disabled, queued (scripted), running or ready.
  Result<int> get_state();
  Result<void> put_enabled(bool enabled);
  /// Stop(0): ends the running instances (unless scripted to ignore it).
  Result<void> stop(std::int32_t flags);
  /// GetSecurityDescriptor (owner and DACL, 5) as SDDL.
  Result<std::string> get_security_descriptor(std::uint32_t information);
  Result<Definition> get_definition();
  Result<bool> get_enabled();
  /// RunEx with the parameters, flags, session id and user (empty: none).
  Result<std::unique_ptr<RunningTask>> run_ex(const std::vector<std::u16string>& parameters,
                                              std::int32_t flags, std::int32_t session_id,
                                              std::u16string_view user);
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

/// ITaskFolder.
class TaskFolder : win32::LiveObject {
 public:
  explicit TaskFolder(std::u16string path) : path_(std::move(path)) {}
  /// GetFolder, relative to this folder (or absolute with "\").
  Result<std::unique_ptr<TaskFolder>> get_folder(std::u16string_view path);
  Result<std::string> get_security_descriptor(std::uint32_t information);
  /// GetTask by name in this folder.
  Result<std::unique_ptr<RegisteredTask>> get_task(std::u16string_view name);
  /// GetFolders(0): the folders directly inside this one.
  Result<std::vector<std::unique_ptr<TaskFolder>>> get_folders(std::int32_t flags);
  /// GetTasks: the tasks directly inside, hidden ones only with
  /// kTaskEnumHidden.
  Result<std::vector<std::unique_ptr<RegisteredTask>>> get_tasks(std::int32_t flags);
  /// CreateFolder(name, SDDL).
  Result<std::unique_ptr<TaskFolder>> create_folder(std::u16string_view name,
                                                    std::u16string_view sddl);
  /// DeleteFolder(name, 0): only an empty folder.
  Result<void> delete_folder(std::u16string_view name, std::int32_t flags);
  Result<void> delete_task(std::u16string_view name, std::int32_t flags);
  /// RegisterTaskDefinition(name, definition, flags, user, no password,
  /// logon type, SDDL). The SDDL is kept as given (the caller adds no
  /// principal entry here, as with TASK_DONT_ADD_PRINCIPAL_ACE).
  Result<std::unique_ptr<RegisteredTask>> register_task_definition(
      std::u16string_view name, const Definition& definition, std::int32_t flags,
      std::u16string_view user, int logon_type, std::u16string_view sddl);
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

/// ITaskService.
class TaskService : win32::LiveObject {
 public:
  /// Connect (local machine, current user).
  Result<void> connect();
  /// NewTask(0): a definition with Task Scheduler's defaults.
  Result<Definition> new_task(std::uint32_t flags);
  /// GetFolder("\...") once connected.
  Result<std::unique_ptr<TaskFolder>> get_folder(std::u16string_view path);

 private:
  bool connected_ = false;
};

/// CoCreateInstance(CLSID_TaskScheduler, IID_ITaskService): fails with
/// CO_E_NOTINITIALIZED on a thread without COM.
Result<std::unique_ptr<TaskService>> create_task_service();

}  // namespace torvex::platform::task_scheduler
