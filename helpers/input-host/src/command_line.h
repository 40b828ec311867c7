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

namespace torvex::input_host {

/// The command line once read.
struct CollectorArgs {
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_start = 0;  // the owner's creation time as a FILETIME
  std::string pipe_name;
};

inline constexpr std::string_view kCollectorUsage =
    "expected --session --owner-pid <u32> --owner-start <u64> --pipe <name>";

/// An optional "+" and one or more ASCII digits that fit; nothing else.
std::optional<std::uint32_t> read_decimal_u32(std::string_view text);
std::optional<std::uint64_t> read_decimal_u64(std::string_view text);

/// Reads the arguments after the program name and checks the pipe name
/// against the owner; the error is the text that ends the program.
std::expected<CollectorArgs, std::string> read_collector_args(
    std::span<const std::string> arguments);

/// This process's arguments after the program name, from the kernel's copy
/// of the command line (nullopt when it cannot be read).
std::optional<std::vector<std::string>> current_process_arguments();

}  // namespace torvex::input_host
