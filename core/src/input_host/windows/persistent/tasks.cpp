/*
 * Reads Task Scheduler through COM to tell whether the current user's collector task exists and
 * has the expected form. Control runs from the connection to the root folder, the task folder and
 * the task, and each folder's descriptor is checked before the next object is opened. Lookups give
 * an object, an empty optional for absence, or an error, so a task that exists but breaks a rule
 * comes back as an error and not as absent. legacy_tasks_present stands apart and only asks
 * whether old names still exist.
 */
#include "core/src/input_host/windows/persistent/tasks.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "platform/com/com.h"
#include "platform/security/accounts.h"
#include "platform/win32/wide.h"

namespace torvex::input_host::persistent {
namespace sec = platform::security;
namespace {

constexpr std::uint32_t kOwnerAndDacl = 5;

// BSTR comparisons are exact: unit for unit, no case folding.
bool wide_str_equals_utf8(std::u16string_view value, std::string_view expected) {
  return value == platform::win32::to_wide(expected);
}

std::unexpected<std::string> scheduler_failure(const ts::Error& error) {
  return std::unexpected(scheduler_error_text(error));
}

// Folders are checked with no user SID, so entries for other principals may stay as long as they
// hold no right the profile refuses.
std::expected<void, std::string> check_folder_security(ts::TaskFolder& folder,
                                                       SecurityProfile profile) {
  auto sddl = folder.get_security_descriptor(kOwnerAndDacl);
  if (!sddl) return scheduler_failure(sddl.error());
  return verify_task_security(*sddl, std::nullopt, profile);
}

std::expected<void, std::string> verify_principal(const ts::Principal& principal,
                                                  std::string_view user_sid) {
  const std::string unexpected = "collector authorization has an unexpected principal";
  if (!wide_str_equals_utf8(principal.user_id, user_sid)) {
    auto named = sec::lookup_account_name(platform::win32::from_wide(principal.user_id));
    if (!named) {
      if (named.error().code == platform::win32::hresult_from_win32(sec::kErrorNoneMapped)) {
        return std::unexpected("cannot resolve the task principal account");
      }
      return scheduler_failure(named.error());
    }
    auto user = string_sid_to_sid(user_sid);
    if (!user) return std::unexpected(user.error());
    if (!sec::equal_sid(*named, *user)) return std::unexpected(unexpected);
  }
  // A principal with a group set fails even when the user matches.
  if (!principal.group_id.empty() || principal.logon_type != ts::kLogonInteractiveToken ||
      principal.run_level != ts::kRunLevelHighest) {
    return std::unexpected(unexpected);
  }
  return {};
}

}  // namespace

// COM counts initialisations per thread, so each success needs one matching uninitialise on that
// thread. A moved-from object has held_ false and leaves the count alone.
ComInitialization::~ComInitialization() {
  if (held_) platform::com::co_uninitialize();
}

ComInitialization::ComInitialization(ComInitialization&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

// Callers turn these two codes into "not there"; another code, such as access denied, stays an
// error so that a failed query is not taken for absence.
bool is_absent_object(const ts::Error& error) {
  return error.code == ts::kFileNotFound || error.code == ts::kSchedENoAccountInformation;
}

std::expected<TaskSchedulerConnection, std::string> connect_task_scheduler() {
  auto init = platform::com::co_initialize_ex(platform::com::kCoinitMultithreaded);
  if (!init) {
    return std::unexpected("could not initialize Task Scheduler COM: 0x" + init.error().hex());
  }
  // Undone again on every failure below.
  ComInitialization com(true);
  auto service = ts::create_task_service();
  if (!service) {
    return std::unexpected("could not create Task Scheduler client: " + service.error().text());
  }
  if (auto connected = (*service)->connect(); !connected) {
    return std::unexpected("could not connect to Task Scheduler: " + connected.error().text());
  }
  return TaskSchedulerConnection(std::move(*service), std::move(com));
}

std::expected<std::unique_ptr<ts::TaskFolder>, std::string> open_root_folder(
    TaskSchedulerConnection& connection) {
  auto root = connection.service().get_folder(u"\\");
  if (!root) return scheduler_failure(root.error());
  if (auto ok = check_folder_security(**root, SecurityProfile::TaskRoot); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*root);
}

std::expected<std::optional<std::unique_ptr<ts::TaskFolder>>, std::string> open_task_folder(
    ts::TaskFolder& root) {
  auto folder = root.get_folder(kTaskFolderName);
  if (!folder) {
    // Absence is a normal result: the outer expected holds a value and the inner optional is
    // empty. It has to be told apart before the folder is dereferenced for its descriptor.
    if (is_absent_object(folder.error())) return std::optional<std::unique_ptr<ts::TaskFolder>>{};
    return scheduler_failure(folder.error());
  }
  if (auto ok = check_folder_security(**folder, SecurityProfile::ProtectedObject); !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional{std::move(*folder)};
}

std::expected<std::optional<std::unique_ptr<ts::RegisteredTask>>, std::string> open_collector_task(
    ts::TaskFolder& folder, std::string_view user_sid) {
  auto task = folder.get_task(
      platform::win32::to_wide(std::string(kCollectorTaskPrefix) + std::string(user_sid)));
  if (!task) {
    if (is_absent_object(task.error())) return std::optional<std::unique_ptr<ts::RegisteredTask>>{};
    return scheduler_failure(task.error());
  }
  if (auto ok = verify_registered_task(**task, user_sid); !ok) return std::unexpected(ok.error());
  return std::optional{std::move(*task)};
}

std::expected<void, std::string> verify_registered_task(ts::RegisteredTask& task,
                                                        std::string_view user_sid) {
  auto sddl = task.get_security_descriptor(kOwnerAndDacl);
  if (!sddl) return scheduler_failure(sddl.error());
  // The descriptor is checked before the definition because the contents mean little if others may
  // rewrite them. Passing the user's SID limits the allow entries to that user and the three
  // system principals.
  if (auto ok = verify_task_security(*sddl, user_sid, SecurityProfile::ProtectedObject); !ok) {
    return ok;
  }
  auto definition = task.get_definition();
  if (!definition) return scheduler_failure(definition.error());
  return verify_collector_task(*definition, user_sid);
}

std::expected<void, std::string> verify_collector_task(const ts::Definition& definition,
                                                       std::string_view user_sid) {
  // With no trigger here and demand start required further down, the task runs only when something
  // asks for it.
  if (definition.trigger_count != 0) {
    return std::unexpected("collector authorization must have no triggers");
  }
  if (auto ok = verify_principal(definition.principal, user_sid); !ok) return ok;
  if (definition.actions.size() != 1) {
    return std::unexpected("collector authorization must have exactly one action");
  }
  const auto& action = definition.actions.front();
  // Only an executable action answers the query for IExecAction.
  if (action.type != ts::kActionExec) {
    // The failure carries the code COM gives for a missing interface, so it reads like the
    // scheduler's own error.
    return scheduler_failure(ts::Error{platform::win32::kENoInterface});
  }
  auto collector = protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  if (!collector->has_parent_path() || collector->parent_path() == *collector) {
    return std::unexpected("collector has no parent directory");
  }
  // With Program Files at "C:\Program Files" the path must be "C:\Program
  // Files\Torvexd\torvex-input-host.exe" and the working directory "C:\Program Files\Torvexd". The
  // comparison is exact, so another letter case or added quotes fails.
  if (!wide_str_equals_utf8(action.path, collector->string()) ||
      !wide_str_equals_utf8(action.arguments, kCollectorTaskArguments) ||
      !wide_str_equals_utf8(action.working_directory, collector->parent_path().string())) {
    return std::unexpected("collector authorization does not use the fixed protected command");
  }
  const auto& s = definition.settings;
  if (!s.allow_demand_start || s.start_when_available || s.restart_count != 0 ||
      s.multiple_instances != 0) {
    return std::unexpected("collector authorization permits an unexpected launch lifecycle");
  }
  return {};
}

std::expected<AuthorizationFolder, std::string> open_authorization_folder() {
  auto connection = connect_task_scheduler();
  if (!connection) return std::unexpected(connection.error());
  auto root = open_root_folder(*connection);
  if (!root) return std::unexpected(root.error());
  auto folder = open_task_folder(**root);
  if (!folder) return std::unexpected(folder.error());
  // A null folder stands for one that does not exist; callers must test it before use, as
  // collector_authorization_enabled does.
  return AuthorizationFolder{std::move(*connection), std::move(*root),
                             *folder ? std::move(**folder) : nullptr};
}

std::expected<bool, std::string> collector_authorization_enabled() {
  auto sid = current_process_user_sid_string();
  if (!sid) return std::unexpected(sid.error());
  auto opened = open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->folder) return false;
  auto task = open_collector_task(*opened->folder, *sid);
  if (!task) return std::unexpected(task.error());
  // open_collector_task has already verified a task it returns, so presence alone means enabled.
  return task->has_value();
}

std::expected<bool, std::string> legacy_tasks_present() {
  // The first name found ends the search. Only existence counts: the task's descriptor and
  // definition are not read.
  for (const auto name : kLegacyTaskNames) {
    auto connection = connect_task_scheduler();
    if (!connection) return std::unexpected(connection.error());
    auto root = connection->service().get_folder(u"\\");
    if (!root) return std::unexpected("could not open Task Scheduler root: " + root.error().text());
    auto task = (*root)->get_task(platform::win32::to_wide(name));
    if (task) return true;
    // Absence moves on to the next name, while another error ends the search, since false must
    // mean that each name was looked up and not found.
    if (!is_absent_object(task.error())) {
      return std::unexpected(
          fmt::format("could not query legacy task {}: {}", name, task.error().text()));
    }
  }
  return false;
}

}  // namespace torvex::input_host::persistent
