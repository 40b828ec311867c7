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

/// One successful CoInitializeEx of the thread, undone when dropped (on
/// the same thread) unless handed on.
class ComInitialization {
 public:
  explicit ComInitialization(bool held = false) : held_(held) {}
  ~ComInitialization();
  ComInitialization(ComInitialization&& other) noexcept;
  ComInitialization& operator=(ComInitialization&&) = delete;
  ComInitialization(const ComInitialization&) = delete;

 private:
  bool held_ = false;
};

/// A connected service and the COM initialisation it made; dropping it
/// releases the service first, then undoes the initialisation.
class TaskSchedulerConnection {
 public:
  TaskSchedulerConnection(std::unique_ptr<ts::TaskService> service, ComInitialization com)
      : com_(std::move(com)), service_(std::move(service)) {}

  ts::TaskService& service() { return *service_; }
  /// Hands the COM initialisation on to a longer-lived owner.
  ComInitialization take_com() { return std::move(com_); }

 private:
  ComInitialization com_;  // declared first: dropped last
  std::unique_ptr<ts::TaskService> service_;
};

std::expected<TaskSchedulerConnection, std::string> connect_task_scheduler();

/// Whether a GetFolder / GetTask failure means the object is not there.
bool is_absent_object(const ts::Error& error);

/// "\", its security checked as the root's.
std::expected<std::unique_ptr<ts::TaskFolder>, std::string> open_root_folder(
    TaskSchedulerConnection& connection);
/// "\TorvexdInput" checked, or none when it does not exist.
std::expected<std::optional<std::unique_ptr<ts::TaskFolder>>, std::string> open_task_folder(
    ts::TaskFolder& root);
/// "Collector-<sid>" checked, or none when it does not exist.
std::expected<std::optional<std::unique_ptr<ts::RegisteredTask>>, std::string> open_collector_task(
    ts::TaskFolder& folder, std::string_view user_sid);

/// A connection with the checked root and the checked task folder (null
/// when it does not exist); dropped folder first, connection last.
struct AuthorizationFolder {
  TaskSchedulerConnection connection;
  std::unique_ptr<ts::TaskFolder> root;
  std::unique_ptr<ts::TaskFolder> folder;
};
std::expected<AuthorizationFolder, std::string> open_authorization_folder();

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
