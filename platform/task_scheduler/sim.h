#pragma once
// Simulation controls of the Task Scheduler stand-in
// (platform/task_scheduler/task_scheduler.h): folders and tasks laid out in
// the machine state, as the installer would register them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/task_scheduler/task_scheduler.h"

namespace torvex::platform::sim::task_scheduler {

namespace ts = platform::task_scheduler;

/// The root folder's SDDL (default kRootSddl).
inline constexpr std::string_view kRootSddl = "O:SYD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;GRGX;;;AU)";

std::expected<void, std::string> set_root_security(std::string_view sddl);
/// A folder "\name" with its SDDL.
std::expected<void, std::string> add_folder(std::string_view path, std::string_view sddl);
/// A task at "\folder\name" (or "\name" in the root).
std::expected<void, std::string> add_task(std::string_view path, std::string_view sddl,
                                          const ts::Definition& definition, bool enabled = true,
                                          bool hidden = false);
/// Changes a task's enabled flag.
std::expected<void, std::string> set_task_enabled(std::string_view path, bool enabled);
/// Deletes the task at that path (an uninstaller's DeleteTask).
std::expected<void, std::string> remove_task(std::string_view path);
/// Counts a running process as an instance of the task (RunEx does this
/// for the instances it starts).
std::expected<void, std::string> add_instance(std::string_view path, std::uint32_t pid,
                                              std::uint64_t start);
/// The task reports TASK_STATE_QUEUED while set.
std::expected<void, std::string> set_task_queued(std::string_view path, bool queued);
/// Stop leaves the task's instances running while set.
std::expected<void, std::string> set_ignore_stop(std::string_view path, bool ignore);
/// The next RunEx starts its instance without elevation, as if the token
/// were filtered.
void next_run_unelevated();
/// The same for the next RunEx of any process: a flag in the machine state
/// ("scheduler.next_run_unelevated"), cleared by the run that takes it.
std::expected<void, std::string> script_unelevated_run();

/// No scripted runs (the folders and tasks stay in the machine state).
void reset();

}  // namespace torvex::platform::sim::task_scheduler
