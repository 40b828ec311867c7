#pragma once
// The maintenance program: "--uninstall", and "--disable" for the
// requesting desktop's user. Its commands are not built yet; the command
// line, its usage text and the exit form are.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace torvex::input_host {

inline constexpr std::string_view kMaintenanceProgramName = "torvex-input-maintenance";
inline constexpr std::string_view kMaintenanceUsage =
    "expected --uninstall or --disable --owner-pid <pid> --owner-start <FILETIME>";

/// Runs the command of `arguments` (after the program name).
std::expected<void, std::string> run_maintenance(std::span<const std::string> arguments);

/// The whole program; returns the exit code.
int maintenance_main();

}  // namespace torvex::input_host
