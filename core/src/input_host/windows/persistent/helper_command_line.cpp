/*
 * Turns a helper's raw command line into a checked command, and the helper's outcome into an exit
 * code. The argument list is cut from the kernel's NUL-separated copy, then matched against the
 * program's table, with both owner numbers going through one digit parser. A line that fits no
 * form is refused with the table's usage text, and a number that does not parse gets its own
 * error.
 */
#include "core/src/input_host/windows/persistent/helper_command_line.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/src/json/utf8.h"

namespace torvex::input_host::persistent {
namespace {

template <typename T>
std::optional<T> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    // Tested before the multiplication, so value cannot wrap. For 32 bits and value 429496729,
    // digit 5 gives the limit 429496729 and passes as 4294967295; digit 6 gives 429496728 and is
    // refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> read_decimal_u32(std::string_view text) {
  return read_decimal<std::uint32_t>(text);
}

std::optional<std::uint64_t> read_decimal_u64(std::string_view text) {
  return read_decimal<std::uint64_t>(text);
}

std::expected<HelperCommand, std::string> read_helper_command(
    std::span<const std::string> arguments, const HelperCommandTable& table) {
  const auto usage = [&] { return std::unexpected(std::string(table.usage)); };
  for (const auto& argument : arguments) {
    if (!json::is_valid_utf8(argument)) return usage();
  }
  if (arguments.size() == 1 &&
      std::ranges::find(table.single, std::string_view(arguments[0])) != table.single.end()) {
    return HelperCommand{arguments[0], 0, 0};
  }
  // The size is tested first, so the indexing is valid even for an empty list, which gets the
  // usage text.
  if (arguments.size() != 5 || arguments[0] != table.owner_command ||
      arguments[1] != "--owner-pid" || arguments[3] != "--owner-start") {
    return usage();
  }
  const auto pid = read_decimal_u32(arguments[2]);
  if (!pid) return std::unexpected("invalid owner PID");
  const auto start = read_decimal_u64(arguments[4]);
  if (!start) return std::unexpected("invalid owner creation time");
  return HelperCommand{arguments[0], *pid, *start};
}

std::optional<std::vector<std::string>> current_process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  // Each argument ends with a NUL; the first is the program name.
  std::vector<std::string> arguments;
  std::size_t begin = 0;
  while (begin < all.size()) {
    const auto end = all.find('\0', begin);
    // Text without a closing NUL is refused as incomplete. "prog", NUL, "--install", NUL yields
    // two entries, and the first is dropped below.
    if (end == std::string::npos) return std::nullopt;
    arguments.emplace_back(all, begin, end - begin);
    begin = end + 1;
  }
  if (arguments.empty()) return std::nullopt;
  arguments.erase(arguments.begin());
  return arguments;
}

int report_helper_result(std::string_view program, const std::expected<void, std::string>& result) {
  if (result) return 0;
  const auto line = std::string(program) + ": " + result.error() + "\n";
  // Written by length, so a percent sign in the error is plain text and not a format.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace torvex::input_host::persistent
