#pragma once
// The command lines of the two elevated helper programs (the bootstrap and
// the maintenance program): single-word commands, and one command that
// names the requesting desktop by process id and creation time. One reader
// for both, so they agree on every number and every refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::input_host::persistent {

/// An optional "+" and one or more ASCII digits that fit; nothing else.
std::optional<std::uint32_t> read_decimal_u32(std::string_view text);
std::optional<std::uint64_t> read_decimal_u64(std::string_view text);

/// A command line the table accepts.
struct HelperCommand {
  std::string name;               // the first argument, e.g. "--install"
  std::uint32_t owner_pid = 0;    // the owner command only
  std::uint64_t owner_start = 0;  // FILETIME, the owner command only
};

/// The table of one program: commands taken alone, the command followed by
/// "--owner-pid <pid> --owner-start <FILETIME>", and the text for anything
/// else.
struct HelperCommandTable {
  std::span<const std::string_view> single;
  std::string_view owner_command;
  std::string_view usage;
};

/// Reads the arguments after the program name. An argument that is not
/// UTF-8 text gets the usage text, as any other line outside the table.
std::expected<HelperCommand, std::string> read_helper_command(
    std::span<const std::string> arguments, const HelperCommandTable& table);

/// This process's arguments after the program name, from the kernel's copy
/// of the command line (nullopt when it cannot be read).
std::optional<std::vector<std::string>> current_process_arguments();

}  // namespace torvex::input_host::persistent

namespace torvex::input_host::persistent {

/// The helpers' program entry: nothing on success (0), else
/// "<program>: <error>" and a line feed on standard error (1).
int report_helper_result(std::string_view program, const std::expected<void, std::string>& result);

}  // namespace torvex::input_host::persistent
