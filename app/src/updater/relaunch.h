#pragma once
// Starting this program again after an update: the same program and
// arguments, less the deep links the first start was given (handled once
// already).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace torvex::updater {

/// `args` (the program path first) without its deep-link arguments.
std::vector<std::string> relaunch_arguments(std::span<const std::string> args);

/// The running program's file.
std::expected<std::filesystem::path, std::string> own_program();

/// Starts `program` with `args` (argv[0] first) and this environment, with
/// no open file beyond the standard three; its pid. Does not wait for it.
std::expected<pid_t, std::string> start_program(const std::filesystem::path& program,
                                                std::span<const std::string> args);

}  // namespace torvex::updater
