// torvex-input-check: runs one of the elevated-input checks against the
// simulated machine and prints "ok" or the check's text (exit 1).
//
//   sd <profile 0-4> <SDDL | descriptor hex> [--user SID]
//   installation                  the protected folder and both programs
//   authorization                 this user's collector task ("true"/"false")
//   legacy                        tasks of the earlier arrangement
//   pipe-name <pid> <start> <name>
//   restart                       the machine restarts: pending deletes happen
//   unelevated-run                the next task instance runs unelevated

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/sim/sim.h"
#include "platform/task_scheduler/sim.h"

namespace persistent = torvex::input_host::persistent;

namespace {

using Result = std::expected<void, std::string>;

Result run_sd(const std::vector<std::string_view>& args) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--user")) {
    return std::unexpected("usage: sd <kind 0-4> <SDDL|hex> [--user SID]");
  }
  std::optional<persistent::SecurityProfile> kind;
  if (args[0].size() == 1) kind = persistent::security_profile(args[0][0] - '0');
  if (!kind) return std::unexpected("kind must be 0 to 4");
  std::optional<std::string_view> user;
  if (args.size() == 4) user = args[3];
  // SDDL always holds a colon; descriptor hex never does.
  if (args[1].find(':') != std::string_view::npos) {
    if (user) return persistent::verify_task_security(args[1], user, *kind);
    auto descriptor = persistent::sddl_to_security_descriptor(args[1]);
    if (!descriptor) return std::unexpected(descriptor.error());
    return persistent::verify_protected_security(*descriptor, *kind);
  }
  auto bytes = torvex::platform::security::from_hex(args[1]);
  if (!bytes) return std::unexpected("descriptor is neither SDDL nor hex");
  if (user) return persistent::verify_task_descriptor(*bytes, user, *kind);
  return persistent::verify_protected_security(*bytes, *kind);
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

Result run_pipe_name(const std::vector<std::string_view>& args) {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  if (args.size() != 3 || !parse_number(args[0], pid) || !parse_number(args[1], start)) {
    return std::unexpected("usage: pipe-name <pid> <start> <name>");
  }
  return persistent::validate_session_pipe_name(pid, start, args[2]);
}

// A yes/no probe prints its answer; only its failure exits 1.
int print_probe(const std::expected<bool, std::string>& answer) {
  if (!answer) {
    std::puts(answer.error().c_str());
    return 1;
  }
  std::puts(*answer ? "true" : "false");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(
        "usage: torvex-input-check "
        "sd|installation|authorization|legacy|pipe-name|restart|unelevated-run ...\n",
        stderr);
    return 2;
  }
  const auto command = args.front();
  args.erase(args.begin());
  Result result = std::unexpected("unknown check: " + std::string(command));
  if (command == "sd") result = run_sd(args);
  if (command == "installation") result = persistent::verify_protected_installation();
  if (command == "pipe-name") result = run_pipe_name(args);
  if (command == "restart") result = torvex::platform::sim::simulate_restart();
  if (command == "unelevated-run")
    result = torvex::platform::sim::task_scheduler::script_unelevated_run();
  if (command == "authorization") return print_probe(persistent::collector_authorization_enabled());
  if (command == "legacy") return print_probe(persistent::legacy_tasks_present());
  if (result) {
    std::puts("ok");
    return 0;
  }
  std::puts(result.error().c_str());
  return 1;
}
