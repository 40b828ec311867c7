#pragma once
// The changing side of the per-user collector authorisation: the task
// definition and its registration, the listing and pausing around updates,
// the grant, and the removal of the earlier arrangement's tasks. Only the
// elevated helpers call these, with the maintenance lock held. Waits are
// measured on the clock given.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/clock/clock.h"

namespace torvex::input_host::persistent {

inline constexpr std::string_view kCollectorFolderSddl =
    "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

/// "Collector-" + the SID string.
std::string collector_task_name(std::string_view user_sid);
/// Only SYSTEM and Administrators may change it; the user reads and runs.
std::string collector_task_sddl(std::string_view user_sid);

/// A new definition with every value the collector task needs, verified.
std::expected<ts::Definition, std::string> build_collector_task_definition(
    TaskSchedulerConnection& connection, std::string_view user_sid);

/// Registers (creates or updates) the user's task from `definition`.
std::expected<std::unique_ptr<ts::RegisteredTask>, std::string> register_collector_task(
    ts::TaskFolder& folder, const ts::Definition& definition, std::string_view user_sid);

struct CollectorAuthorization {
  std::string task_name;
  std::string user_sid;
  std::unique_ptr<ts::RegisteredTask> task;
};

/// Every task of the folder (hidden ones too), each verified; a subfolder
/// or a foreign task fails the listing.
std::expected<std::vector<CollectorAuthorization>, std::string> list_collector_authorizations(
    ts::TaskFolder& folder);

/// An instance runs or is queued.
std::expected<bool, std::string> collector_task_active(ts::RegisteredTask& task);

/// Disables the task, stops a running instance and waits up to 6 s.
std::expected<void, std::string> pause_collector_task(ts::RegisteredTask& task,
                                                      platform::clock::Clock& clock);

/// The grant of "--enable" for the requesting desktop process.
std::expected<void, std::string> grant_collector_authorization(std::uint32_t owner_pid,
                                                               std::uint64_t owner_start,
                                                               platform::clock::Clock& clock);

/// Whether "\TorvexdInput" exists (checked as it is opened).
std::expected<bool, std::string> authorization_folder_present();

std::expected<bool, std::string> legacy_task_active(ts::RegisteredTask& task,
                                                    std::string_view name);
/// Disables, stops (2 s) and deletes each legacy task, then checks it is gone.
std::expected<void, std::string> remove_legacy_tasks(platform::clock::Clock& clock);

}  // namespace torvex::input_host::persistent
