#pragma once
// The maintenance program: "--disable" removes the requesting desktop
// user's collector authorisation; "--uninstall" removes every
// authorisation, the earlier arrangement's tasks, the collector and, at the
// next restart, itself. It acts only as the protected copy the bootstrap
// installed. Waits are measured on the clock given.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace torvex::input_host {

inline constexpr std::string_view kMaintenanceProgramName = "torvex-input-maintenance";
inline constexpr std::string_view kMaintenanceUsage =
    "expected --uninstall or --disable --owner-pid <pid> --owner-start <FILETIME>";
/// The rollback outcome when the program is back under its own name.
inline constexpr std::string_view kRollbackRestored = "renamed back";

/// "--disable" after its command line was read.
std::expected<void, std::string> disable_command(std::uint32_t owner_pid, std::uint64_t owner_start,
                                                 platform::clock::Clock& clock);
/// "--uninstall".
std::expected<void, std::string> uninstall_helpers(platform::clock::Clock& clock);

/// The requester's own task, paused and deleted; no folder or no task is
/// success. The maintenance lock must be held.
std::expected<void, std::string> disable_collector_authorization(std::uint32_t owner_pid,
                                                                 std::uint64_t owner_start,
                                                                 platform::clock::Clock& clock);
/// Every user's task, then the task folder.
std::expected<void, std::string> remove_all_authorizations(platform::clock::Clock& clock);
/// Deletes the collector, retrying while it is in use for up to 2 s.
std::expected<void, std::string> remove_protected_collector_file(platform::clock::Clock& clock);
/// Renames `own_path` to its tombstone and has the tombstone deleted at the
/// next restart; renamed back when that cannot be scheduled.
std::expected<void, std::string> schedule_self_removal(const std::filesystem::path& own_path);

/// Runs the command of `arguments` (after the program name).
std::expected<void, std::string> run_maintenance(std::span<const std::string> arguments,
                                                 platform::clock::Clock& clock);

/// The whole program; returns the exit code.
int maintenance_main();

}  // namespace torvex::input_host
