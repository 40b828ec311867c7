#pragma once
// The collector's command line: the seven arguments the per-user task passes
// it, read strictly before anything else happens.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/input_host/windows/persistent/helper_command_line.h"

namespace torvex::input_host {

/// The command line once read.
struct CollectorArgs {
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_start = 0;  // the owner's creation time as a FILETIME
  std::string pipe_name;
};

inline constexpr std::string_view kCollectorUsage =
    "expected --session --owner-pid <u32> --owner-start <u64> --pipe <name>";

// The helpers' shared readers of numbers and of the process command line.
using persistent::current_process_arguments;
using persistent::read_decimal_u32;
using persistent::read_decimal_u64;

/// Reads the arguments after the program name and checks the pipe name
/// against the owner; the error is the text that ends the program.
std::expected<CollectorArgs, std::string> read_collector_args(
    std::span<const std::string> arguments);

}  // namespace torvex::input_host
