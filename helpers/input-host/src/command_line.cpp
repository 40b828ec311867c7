/*
 * Turns the seven fixed arguments into CollectorArgs, or gives one error text; the order is UTF-8,
 * shape, PID, creation time and last the pipe name, which is checked against both numbers.
 */
#include "helpers/input-host/src/command_line.h"

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/json/utf8.h"

namespace torvex::input_host {
std::expected<CollectorArgs, std::string> read_collector_args(
    std::span<const std::string> arguments) {
  // An argument that is not text cannot be one of ours.
  for (const auto& argument : arguments) {
    if (!json::is_valid_utf8(argument)) return std::unexpected(std::string(kCollectorUsage));
  }
  // The size is tested first, so the indexes below exist; an option such as --owner-pid in place
  // of the pipe name also gets the usage text.
  if (arguments.size() != 7 || arguments[0] != "--session" || arguments[1] != "--owner-pid" ||
      arguments[3] != "--owner-start" || arguments[5] != "--pipe" ||
      arguments[6].starts_with('-')) {
    return std::unexpected(std::string(kCollectorUsage));
  }
  const auto pid = read_decimal_u32(arguments[2]);
  if (!pid) return std::unexpected("invalid owner PID");
  const auto start = read_decimal_u64(arguments[4]);
  if (!start) return std::unexpected("invalid owner creation time");
  if (auto ok = persistent::validate_session_pipe_name(*pid, *start, arguments[6]); !ok) {
    return std::unexpected(ok.error());
  }
  return CollectorArgs{*pid, *start, arguments[6]};
}

}  // namespace torvex::input_host
