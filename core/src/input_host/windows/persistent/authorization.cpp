/*
 * Registers, lists and pauses the per-user scheduled tasks that authorise the elevated collector,
 * and removes the older tasks named in kLegacyTaskNames. Granting checks the caller, the
 * requesting process and the installation first, then readies the folder, pauses an existing task,
 * registers a new one and verifies what was stored. The user's SID ties these steps together: it
 * names the task, is its principal and appears in its access list. Tasks are disabled before they
 * are stopped, and errors come back as text.
 */
#include "core/src/input_host/windows/persistent/authorization.h"

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "platform/win32/wide.h"

namespace torvex::input_host::persistent {
namespace {

using platform::win32::from_wide;
using platform::win32::to_wide;

// Owner information is flag 1 and the DACL is flag 4, so 5 asks for both and leaves out the group.
constexpr std::uint32_t kGrantOwnerAndDacl = 5;
constexpr auto kPausePoll = std::chrono::milliseconds(50);

std::unexpected<std::string> grant_scheduler_failure(const ts::Error& error) {
  return std::unexpected(scheduler_error_text(error));
}

// Polls `active` every 50 ms until it answers false or `limit` has passed.
std::expected<bool, std::string> wait_inactive(
    platform::clock::Clock& clock, std::chrono::milliseconds limit,
    const std::function<std::expected<bool, std::string>()>& active) {
  // The steady clock keeps the limit true even if the wall clock is changed during the wait.
  const auto deadline = clock.now_steady() + limit;
  while (true) {
    auto now_active = active();
    if (!now_active) return now_active;
    if (!*now_active) return false;
    // The deadline is tested after the query, so the task is asked at least once, even with a zero
    // limit, and once more after the last sleep. True means it was still active when time ran out.
    if (clock.now_steady() >= deadline) return true;
    clock.sleep_for(kPausePoll);
  }
}

}  // namespace

// list_collector_authorizations recovers the SID by cutting this prefix off again, so the SID must
// follow it with nothing in between.
std::string collector_task_name(std::string_view user_sid) {
  return std::string(kCollectorTaskPrefix) + std::string(user_sid);
}

std::string collector_task_sddl(std::string_view user_sid) {
  // Administrators own the task, and P blocks inherited entries. SYSTEM and Administrators get
  // full access, while the user gets only generic read and execute: enough to see and start the
  // task, not to change it.
  return fmt::format("O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;{})", user_sid);
}

// Fills a blank definition for one user and passes it through verify_collector_task before
// returning it. A setting changed here must therefore also satisfy that check, or no definition
// comes out.
std::expected<ts::Definition, std::string> build_collector_task_definition(
    TaskSchedulerConnection& connection, std::string_view user_sid) {
  auto made = connection.service().new_task(0);
  if (!made) return grant_scheduler_failure(made.error());
  auto& d = *made;
  d.principal.user_id = to_wide(user_sid);
  // The interactive token runs the task in the user's own logged-on session, and the highest run
  // level gives it the elevated token where the user has one.
  d.principal.logon_type = ts::kLogonInteractiveToken;
  d.principal.run_level = ts::kRunLevelHighest;
  auto& s = d.settings;
  // The task is meant to start on request: no trigger is added here, missed starts are not made
  // up, and failures are not retried.
  s.allow_demand_start = true;
  s.start_when_available = false;
  s.restart_count = 0;
  // A second start runs beside the first instead of being queued or ignored.
  s.multiple_instances = ts::kInstancesParallel;
  s.disallow_start_if_on_batteries = false;
  s.stop_if_going_on_batteries = false;
  s.run_only_if_idle = false;
  s.run_only_if_network_available = false;
  s.allow_hard_terminate = true;
  // A duration of zero means no time limit, so the scheduler does not end a long-running
  // collector.
  s.execution_time_limit = u"PT0S";
  s.enabled = true;
  auto collector = protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  // The parent of a root path is that path itself, so testing for an empty parent alone would let
  // a bare root through.
  if (!collector->has_parent_path() || collector->parent_path() == *collector) {
    return std::unexpected("collector has no parent directory");
  }
  d.actions.push_back(ts::Action{ts::kActionExec, to_wide(collector->string()),
                                 to_wide(kCollectorTaskArguments),
                                 to_wide(collector->parent_path().string())});
  // Never register what the checks would refuse.
  if (auto ok = verify_collector_task(d, user_sid); !ok) return std::unexpected(ok.error());
  // d is a reference into made, so without the move the definition would be copied.
  return std::move(d);
}

std::expected<std::unique_ptr<ts::RegisteredTask>, std::string> register_collector_task(
    ts::TaskFolder& folder, const ts::Definition& definition, std::string_view user_sid) {
  // Create-or-update replaces a task of the same name. The other flag stops the scheduler from
  // adding an entry for the principal by itself, which would make the access list differ from the
  // one given here.
  auto task = folder.register_task_definition(
      to_wide(collector_task_name(user_sid)), definition,
      ts::kTaskCreateOrUpdate | ts::kTaskDontAddPrincipalAce, to_wide(user_sid),
      ts::kLogonInteractiveToken, to_wide(collector_task_sddl(user_sid)));
  if (!task) return grant_scheduler_failure(task.error());
  return std::move(*task);
}

// Returns every authorisation in the folder or none: a subfolder, a foreign task name or a failed
// check turns the whole listing into an error.
std::expected<std::vector<CollectorAuthorization>, std::string> list_collector_authorizations(
    ts::TaskFolder& folder) {
  auto folders = folder.get_folders(0);
  if (!folders) return grant_scheduler_failure(folders.error());
  if (!folders->empty()) {
    return std::unexpected("unexpected subfolders in protected collector authorization");
  }
  // Hidden tasks are left out unless asked for, and one missed here would escape the checks below.
  auto tasks = folder.get_tasks(ts::kTaskEnumHidden);
  if (!tasks) return grant_scheduler_failure(tasks.error());
  std::vector<CollectorAuthorization> list;
  for (auto& task : *tasks) {
    const auto name = from_wide(task->name());
    if (!name.starts_with(kCollectorTaskPrefix)) {
      return std::unexpected("unexpected task in protected collector folder");
    }
    // The SID comes from the task's name, and the task is then verified against it, so a name that
    // disagrees with its contents is not listed.
    auto sid = name.substr(kCollectorTaskPrefix.size());
    if (auto ok = verify_registered_task(*task, sid); !ok) return std::unexpected(ok.error());
    list.push_back(CollectorAuthorization{name, std::move(sid), std::move(task)});
  }
  return list;
}

std::expected<bool, std::string> collector_task_active(ts::RegisteredTask& task) {
  auto instances = task.get_instances(0);
  if (!instances) return grant_scheduler_failure(instances.error());
  if (*instances > 0) return true;
  auto state = task.get_state();
  if (!state) return grant_scheduler_failure(state.error());
  // A queued task has no instance yet but can still start, so it counts as active.
  return *state == ts::kTaskStateQueued;
}

std::expected<void, std::string> pause_collector_task(ts::RegisteredTask& task,
                                                      platform::clock::Clock& clock) {
  // Disabling comes first, so that no new start can slip in between the stop request and the wait
  // for idleness.
  if (auto off = task.put_enabled(false); !off) return grant_scheduler_failure(off.error());
  auto active = collector_task_active(task);
  if (!active) return std::unexpected(active.error());
  if (!*active) return {};
  if (auto stopped = task.stop(0); !stopped) return grant_scheduler_failure(stopped.error());
  // Stopping is a request that may take time to act, so idleness is polled for up to six seconds,
  // about 120 rounds of 50 ms.
  auto still =
      wait_inactive(clock, std::chrono::seconds(6), [&] { return collector_task_active(task); });
  if (!still) return std::unexpected(still.error());
  if (*still) return std::unexpected("collector task did not stop before its deadline");
  return {};
}

std::expected<void, std::string> grant_collector_authorization(std::uint32_t owner_pid,
                                                               std::uint64_t owner_start,
                                                               platform::clock::Clock& clock) {
  // All three checks pass before the scheduler is contacted, so a refused request changes nothing
  // there.
  if (auto ok = require_elevated_for_authorization(); !ok) return ok;
  // Windows reuses process ids, so the start time is passed along to pin down which process is
  // meant. The SID used from here on is the one this check returns.
  auto requester = verify_requesting_process(owner_pid, owner_start);
  if (!requester) return std::unexpected(requester.error());
  if (auto ok = verify_protected_installation(); !ok) return ok;
  auto connection = connect_task_scheduler();
  if (!connection) return std::unexpected(connection.error());
  auto root = open_root_folder(*connection);
  if (!root) return std::unexpected(root.error());
  auto found = open_task_folder(**root);
  if (!found) return std::unexpected(found.error());
  std::unique_ptr<ts::TaskFolder> folder;
  // Absence is not an error: an empty inner value means the folder has yet to be created.
  if (*found) {
    folder = std::move(**found);
  } else {
    auto made = (*root)->create_folder(kTaskFolderName, to_wide(kCollectorFolderSddl));
    if (!made) return grant_scheduler_failure(made.error());
    // The new folder's security is read back and checked before any task goes into it. No user SID
    // is passed, since the folder is shared by all users' tasks.
    auto sddl = (*made)->get_security_descriptor(kGrantOwnerAndDacl);
    if (!sddl) return grant_scheduler_failure(sddl.error());
    if (auto ok = verify_task_security(*sddl, std::nullopt, SecurityProfile::ProtectedObject);
        !ok) {
      return ok;
    }
    folder = std::move(*made);
  }
  auto existing = open_collector_task(*folder, requester->sid);
  if (!existing) return std::unexpected(existing.error());
  // The old task is disabled and idle before its definition is replaced, so no collector started
  // from it runs on beside the new one. Registration enables the task again, because the new
  // definition has enabled set.
  if (*existing) {
    if (auto ok = pause_collector_task(***existing, clock); !ok) return ok;
  }
  auto definition = build_collector_task_definition(*connection, requester->sid);
  if (!definition) return std::unexpected(definition.error());
  auto task = register_collector_task(*folder, *definition, requester->sid);
  if (!task) return std::unexpected(task.error());
  // This examines the task as the scheduler stored it, whereas the check during building saw only
  // the definition in memory.
  if (auto ok = verify_registered_task(**task, requester->sid); !ok) {
    // What was just registered is not left behind usable.
    (void)(*task)->put_enabled(false);
    (void)folder->delete_task(to_wide(collector_task_name(requester->sid)), 0);
    // The cleanup results are dropped above so that the caller gets the reason the check failed.
    return ok;
  }
  return {};
}

std::expected<bool, std::string> authorization_folder_present() {
  auto opened = open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  // A null folder without an error means it does not exist, which is an ordinary answer here.
  return opened->folder != nullptr;
}

// Applies the same test as collector_task_active, a running instance or a queued state, but names
// the task in its errors.
std::expected<bool, std::string> legacy_task_active(ts::RegisteredTask& task,
                                                    std::string_view name) {
  auto instances = task.get_instances(0);
  if (!instances) {
    return std::unexpected(fmt::format("could not query legacy task instances for {}: {}", name,
                                       instances.error().text()));
  }
  if (*instances > 0) return true;
  auto state = task.get_state();
  if (!state) {
    return std::unexpected(
        fmt::format("could not query legacy task {}: {}", name, state.error().text()));
  }
  return *state == ts::kTaskStateQueued;
}

namespace {

// The legacy task of that name in the root, or null when it is not there.
std::expected<std::unique_ptr<ts::RegisteredTask>, std::string> find_legacy_task(
    TaskSchedulerConnection& connection, std::string_view name) {
  auto root = connection.service().get_folder(u"\\");
  if (!root) return std::unexpected("could not open Task Scheduler root: " + root.error().text());
  auto task = (*root)->get_task(to_wide(name));
  if (task) return std::move(*task);
  // Only a "not there" error becomes null. Any other failure is reported, so a task that could not
  // be read is not mistaken for one already gone.
  if (is_absent_object(task.error())) return nullptr;
  return std::unexpected(
      fmt::format("could not query legacy task {}: {}", name, task.error().text()));
}

}  // namespace

// Handles one name at a time: disable, stop if active, delete, then confirm. The first failure
// ends the run with later names untouched; a repeated call skips those already removed, because a
// missing task is passed over.
std::expected<void, std::string> remove_legacy_tasks(platform::clock::Clock& clock) {
  for (const auto name : kLegacyTaskNames) {
    auto connection = connect_task_scheduler();
    if (!connection) return std::unexpected(connection.error());
    auto task = find_legacy_task(*connection, name);
    if (!task) return std::unexpected(task.error());
    if (!*task) continue;
    if (auto off = (*task)->put_enabled(false); !off) {
      return std::unexpected(
          fmt::format("could not disable legacy task {}: {}", name, off.error().text()));
    }
    auto active = legacy_task_active(**task, name);
    if (!active) return std::unexpected(active.error());
    if (*active) {
      if (auto stopped = (*task)->stop(0); !stopped) {
        return std::unexpected(
            fmt::format("could not stop legacy task {}: {}", name, stopped.error().text()));
      }
      // The wait calls legacy_task_active again on each round and allows two seconds, the figure
      // the message below repeats.
      auto still = wait_inactive(clock, std::chrono::seconds(2),
                                 [&] { return legacy_task_active(**task, name); });
      if (!still) return std::unexpected(still.error());
      if (*still)
        return std::unexpected(fmt::format("legacy task {} did not stop within two seconds", name));
    }
    auto root = connection->service().get_folder(u"\\");
    if (!root) return std::unexpected("could not open Task Scheduler root: " + root.error().text());
    if (auto deleted = (*root)->delete_task(to_wide(name), 0); !deleted) {
      return std::unexpected(
          fmt::format("could not delete legacy task {}: {}", name, deleted.error().text()));
    }
    // The result is confirmed through a new connection and a new lookup, so success rests on the
    // task being absent and not just on the delete call's answer.
    auto again = connect_task_scheduler();
    if (!again) return std::unexpected(again.error());
    auto left = find_legacy_task(*again, name);
    if (!left) return std::unexpected(left.error());
    if (*left) return std::unexpected(fmt::format("legacy task {} remains after deletion", name));
  }
  return {};
}

}  // namespace torvex::input_host::persistent
