#include "helpers/input-maintenance/src/maintenance.h"

#include <array>

#include "core/src/input_host/windows/persistent/helper_command_line.h"

namespace torvex::input_host {

std::expected<void, std::string> run_maintenance(std::span<const std::string> arguments) {
  static constexpr std::array<std::string_view, 1> kSingle{"--uninstall"};
  auto command = persistent::read_helper_command(
      arguments, persistent::HelperCommandTable{kSingle, "--disable", kMaintenanceUsage});
  if (!command) return std::unexpected(command.error());
  return std::unexpected(command->name + " is not available yet");
}

int maintenance_main() {
  auto arguments = persistent::current_process_arguments();
  if (!arguments) {
    return persistent::report_helper_result(kMaintenanceProgramName,
                                            std::unexpected(std::string(kMaintenanceUsage)));
  }
  return persistent::report_helper_result(kMaintenanceProgramName, run_maintenance(*arguments));
}

}  // namespace torvex::input_host
