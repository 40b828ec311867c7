/*
 * Runs the bootstrap's commands: install the helpers, enable a requesting process, or check
 * whether uninstalling is allowed. Installing and enabling need elevation and work under the
 * maintenance lock; both pause the existing collector tasks, replace the helpers and then set the
 * tasks' enabled state again. Failures travel up as text, and bootstrap_main turns the result into
 * the exit code.
 */
#include "helpers/input-bootstrap/src/bootstrap.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "core/src/input_host/windows/persistent/helper_command_line.h"
#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/maintenance_lock.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/fs/windows_error.h"
#include "platform/win32/error.h"

namespace torvex::input_host {
namespace {

namespace ps = persistent;

// The update's outcome inside the combined restore error.
std::string update_result_text(const std::expected<void, std::string>& result) {
  if (result) return "success";
  std::string quoted = "\"";
  for (const unsigned char c : result.error()) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\u{{{:x}}}", c);
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

}  // namespace

std::expected<void, std::string> update_helper_with_authorizations_paused(
    const ps::HelperImages& images, platform::clock::Clock& clock) {
  if (auto ok = ps::require_elevated_for_authorization(); !ok) return ok;
  auto opened = ps::open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  // No authorization folder means there are no tasks to pause.
  if (!opened->folder) return ps::install_protected_helpers(images, clock);
  auto authorizations = ps::list_collector_authorizations(*opened->folder);
  if (!authorizations) return std::unexpected(authorizations.error());
  // Entry i belongs to authorization i. The states are all read before the first pause, so a
  // failure here returns with nothing changed.
  std::vector<bool> was_enabled;
  for (auto& authorization : *authorizations) {
    auto enabled = authorization.task->get_enabled();
    if (!enabled) return std::unexpected(ps::scheduler_error_text(enabled.error()));
    was_enabled.push_back(*enabled);
  }
  std::expected<void, std::string> update;
  bool paused = true;
  for (auto& authorization : *authorizations) {
    // A failed pause skips the install but not the restore below, since earlier tasks may already
    // be paused.
    if (auto ok = ps::pause_collector_task(*authorization.task, clock); !ok) {
      update = ok;
      paused = false;
      break;
    }
  }
  if (paused) update = ps::install_protected_helpers(images, clock);
  std::optional<std::string> restore_error;
  for (std::size_t i = 0; i < authorizations->size(); ++i) {
    // With tasks that were enabled and disabled, a successful update leaves both enabled, while a
    // failed one puts back enabled and disabled.
    const bool enable = update ? true : was_enabled[i];
    // Carries on after an error so that the remaining tasks are still restored; the first error is
    // the one kept.
    if (auto set = (*authorizations)[i].task->put_enabled(enable); !set && !restore_error) {
      restore_error = ps::scheduler_error_text(set.error());
    }
  }
  if (!restore_error) return update;
  // A failed restore makes the whole call fail even after a good update, so the text reports both
  // outcomes.
  return std::unexpected("helper update result " + update_result_text(update) +
                         "; could not restore authorization: " + *restore_error);
}

std::expected<void, std::string> check_uninstall_allowed() {
  auto maintenance = ps::protected_maintenance_program_path();
  if (!maintenance) return std::unexpected(maintenance.error());
  struct stat st{};
  // lstat doesn't follow links, so a link at this path counts as present and goes to verification.
  if (::lstat(maintenance->c_str(), &st) == 0) return ps::verify_protected_maintenance_program();
  // These two errors mean the program isn't there; with others its state is unknown, so the
  // uninstall is refused.
  if (errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(
        "could not inspect protected maintenance: " +
        platform::win32::io_error_text(platform::fs::win32_error_from_errno(errno)));
  }
  auto legacy = ps::legacy_tasks_present();
  if (!legacy) return std::unexpected(legacy.error());
  auto folder = ps::authorization_folder_present();
  if (!folder) return std::unexpected(folder.error());
  if (*legacy || *folder) {
    return std::unexpected(
        "elevated hotkey registrations remain; install/update the Input Host from Settings "
        "before uninstalling");
  }
  return {};
}

std::expected<void, std::string> check_enable_requester(std::uint32_t owner_pid,
                                                        std::uint64_t owner_start) {
  if (auto ok = ps::require_elevated_for_authorization(); !ok) return ok;
  // A pid can be reused by a later process, so the start value is checked along with it.
  auto requester = ps::verify_requesting_process(owner_pid, owner_start);
  if (!requester) return std::unexpected(requester.error());
  return {};
}

std::expected<void, std::string> run_bootstrap(std::span<const std::string> arguments,
                                               const ps::HelperImages& images,
                                               platform::clock::Clock& clock) {
  static constexpr std::array<std::string_view, 2> kSingle{"--install", "--check-uninstall"};
  auto command = ps::read_helper_command(
      arguments, ps::HelperCommandTable{kSingle, "--enable", kBootstrapUsage});
  if (!command) return std::unexpected(command.error());
  // Answered before the elevation check, so this command also works without elevation.
  if (command->name == "--check-uninstall") return check_uninstall_allowed();
  if (auto ok = ps::verify_bootstrap_elevated(); !ok) return ok;
  if (command->name == "--install") {
    return ps::with_maintenance_lock(
        clock, [&] { return update_helper_with_authorizations_paused(images, clock); });
  }
  // Checked before the lock and the update, so a refused requester changes nothing.
  if (auto ok = check_enable_requester(command->owner_pid, command->owner_start); !ok) return ok;
  // One lock spans both steps, so no other holder can come between update and grant. If the grant
  // fails, the updated helpers stay in place.
  return ps::with_maintenance_lock(clock, [&]() -> std::expected<void, std::string> {
    if (auto ok = update_helper_with_authorizations_paused(images, clock); !ok) return ok;
    return ps::grant_collector_authorization(command->owner_pid, command->owner_start, clock);
  });
}

int bootstrap_main(const ps::HelperImages& images) {
  // A file size limit must fail the write with its error, not end us.
  std::signal(SIGXFSZ, SIG_IGN);
  // Arguments that can't be read are reported with the usage text.
  auto arguments = ps::current_process_arguments();
  if (!arguments) {
    return ps::report_helper_result(kBootstrapProgramName,
                                    std::unexpected(std::string(kBootstrapUsage)));
  }
  platform::clock::RealClock clock;
  return ps::report_helper_result(kBootstrapProgramName, run_bootstrap(*arguments, images, clock));
}

}  // namespace torvex::input_host
