#pragma once
// The per-user collector authorisation as Task Scheduler holds it: the
// connection, the root and task folders and the user's task, each checked
// as it is opened, the definition rules, and the status probes. Blocking;
// call from a thread that may join the multithreaded COM apartment.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/task_scheduler/task_scheduler.h"

namespace torvex::input_host::persistent {

namespace ts = platform::task_scheduler;

inline constexpr std::u16string_view kTaskFolderName = u"TorvexdInput";
inline constexpr std::string_view kCollectorTaskPrefix = "Collector-";
inline constexpr std::string_view kCollectorTaskArguments =
    "--session --owner-pid $(Arg0) --owner-start $(Arg1) --pipe $(Arg2)";
inline constexpr std::string_view kLegacyTaskNames[] = {"TorvexdInputHost",
                                                        "TorvexdAdminAutostart"};

/// A connected service and whether this connection initialised COM on the
/// thread; dropping it releases the service, then undoes that
/// initialisation on the same thread.
class TaskSchedulerConnection {
 public:
  TaskSchedulerConnection(std::unique_ptr<ts::TaskService> service, bool com_initialized);
  ~TaskSchedulerConnection();
  TaskSchedulerConnection(TaskSchedulerConnection&& other) noexcept;
  TaskSchedulerConnection& operator=(TaskSchedulerConnection&&) = delete;
  TaskSchedulerConnection(const TaskSchedulerConnection&) = delete;

  ts::TaskService& service() { return *service_; }
  /// Hands the COM initialisation to the caller (who must undo it).
  bool release_com();

 private:
  std::unique_ptr<ts::TaskService> service_;
  bool com_initialized_ = false;
};

std::expected<TaskSchedulerConnection, std::string> connect_task_scheduler();

/// "\", its security checked as the root's.
std::expected<std::unique_ptr<ts::TaskFolder>, std::string> open_root_folder(
    TaskSchedulerConnection& connection);
/// "\TorvexdInput" checked, or none when it does not exist.
std::expected<std::optional<std::unique_ptr<ts::TaskFolder>>, std::string> open_task_folder(
    ts::TaskFolder& root);
/// "Collector-<sid>" checked, or none when it does not exist.
std::expected<std::optional<std::unique_ptr<ts::RegisteredTask>>, std::string> open_collector_task(
    ts::TaskFolder& folder, std::string_view user_sid);

std::expected<void, std::string> verify_registered_task(ts::RegisteredTask& task,
                                                        std::string_view user_sid);
std::expected<void, std::string> verify_collector_task(const ts::Definition& definition,
                                                       std::string_view user_sid);

/// True when this user's task exists and passes (paused counts), false
/// when the folder or the task is absent.
std::expected<bool, std::string> collector_authorization_enabled();
/// Whether a task of the earlier arrangement is still in the root folder.
std::expected<bool, std::string> legacy_tasks_present();

}  // namespace torvex::input_host::persistent
