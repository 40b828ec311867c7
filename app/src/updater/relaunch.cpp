/*
 * Finds the running program's file, filters its arguments and starts a program as a new process.
 * The three functions share no state; results pass between them through the caller, and failures
 * come back as text.
 */
#include "app/src/updater/relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "app/src/deep_links/deep_links.h"
#include "platform/shell/fail_points.h"

extern char** environ;

namespace torvex::updater {

std::vector<std::string> relaunch_arguments(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first entry is the program path and is kept whatever it looks like.
    if (i == 0 || !deep_links::is_deep_link(args[i])) out.push_back(args[i]);
  }
  return out;
}

std::expected<std::filesystem::path, std::string> own_program() {
  std::error_code ec;
  // Linux adds " (deleted)" to this link once the file is unlinked, so ask before the program's
  // file is replaced.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's file is unknown: " + ec.message());
  return path;
}

std::expected<pid_t, std::string> start_program(const std::filesystem::path& program,
                                                std::span<const std::string> args) {
  if (platform::shell::should_fail(platform::shell::FailPoint::Relaunch)) {
    return std::unexpected(std::string("the program could not be started (simulated)"));
  }
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until posix_spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The bridge's sockets and the log file belong to this process alone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(fmt::format("the program could not be started: {}", std::strerror(rc)));
  }
  return pid;
}

}  // namespace torvex::updater
