/*
 * Takes down what was installed for input collection: scheduled tasks first, then files.
 * maintenance_main reads the process arguments and run_maintenance picks one of two commands, each
 * of which checks elevation and its own program path before it changes anything, and makes its
 * changes under the maintenance lock. Both commands remove a task through remove_collector_task.
 * Uninstall deals with its own file last, so a failure in an earlier step leaves the program under
 * its own name to be run again. Errors travel up as text, and the first one ends the command.
 */
#include "helpers/input-maintenance/src/maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "core/src/input_host/windows/persistent/helper_command_line.h"
#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/maintenance_lock.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/fs/win32_files.h"
#include "platform/process/process.h"
#include "platform/win32/error.h"
#include "platform/win32/wide.h"

namespace torvex::input_host {
namespace {

namespace ps = persistent;
namespace ts = platform::task_scheduler;
using Outcome = std::expected<void, std::string>;

constexpr auto kCollectorDeletePoll = std::chrono::milliseconds(50);
constexpr auto kCollectorDeleteLimit = std::chrono::seconds(2);

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; other bytes must match exactly, so an accented letter in another case
// counts as different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

// Here a case variant can name another file; it must be the protected one.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // stat follows links, so two spellings that lead to one file agree. Inode numbers are unique
  // only within a device, hence both fields. A path that cannot be read makes the answer false.
  struct stat first{};
  struct stat second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The Windows error inside the rollback's failure marker.
std::string rollback_failure_marker(std::uint32_t win32_code) {
  // Win32 code 5, for example, becomes HRESULT 0x80070005. The doubled braces in the format print
  // as single ones.
  const platform::win32::Error error{platform::win32::hresult_from_win32(win32_code)};
  return fmt::format("not renamed back {{hresult: 0x{}, message: \"{}\"}}", error.hex(),
                     error.message());
}

// Pause, delete, then look again: success means the task was seen to be absent, not just that the
// delete call returned well.
Outcome remove_collector_task(ts::TaskFolder& folder, std::string_view name,
                              ts::RegisteredTask& task, platform::clock::Clock& clock) {
  // A collector that does not stop ends the removal here, with its task still registered, so the
  // command can be repeated.
  if (auto paused = ps::pause_collector_task(task, clock); !paused) return paused;
  const auto wide = platform::win32::to_wide(name);
  if (auto deleted = folder.delete_task(wide, 0); !deleted) {
    return std::unexpected(ps::scheduler_error_text(deleted.error()));
  }
  // Finding the task is a failure even though the delete succeeded. A lookup error other than
  // absence is passed on, because it does not show that the task is gone.
  auto again = folder.get_task(wide);
  if (again) return std::unexpected("collector authorization remains after removal");
  if (ps::is_absent_object(again.error())) return {};
  return std::unexpected(ps::scheduler_error_text(again.error()));
}

}  // namespace

// The task is chosen by the SID of the verified process. The command line supplies only a pid and
// a creation time, so it cannot name another user's task directly.
std::expected<void, std::string> disable_collector_authorization(std::uint32_t owner_pid,
                                                                 std::uint64_t owner_start,
                                                                 platform::clock::Clock& clock) {
  if (auto ok = ps::require_elevated_for_authorization(); !ok) return ok;
  auto requester = ps::verify_requesting_process(owner_pid, owner_start);
  if (!requester) return std::unexpected(requester.error());
  auto opened = ps::open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->folder) return {};
  auto task = ps::open_collector_task(*opened->folder, requester->sid);
  if (!task) return std::unexpected(task.error());
  if (!*task) return {};
  // The three dereferences pass through the expected, the value tested for emptiness just above,
  // and the handle inside it.
  return remove_collector_task(*opened->folder, ps::collector_task_name(requester->sid), ***task,
                               clock);
}

std::expected<void, std::string> disable_command(std::uint32_t owner_pid, std::uint64_t owner_start,
                                                 platform::clock::Clock& clock) {
  // Elevation comes first, so an unelevated run is refused before any path is looked at. All the
  // checks here precede the lock, which a refused run therefore does not take.
  if (auto ok = ps::verify_bootstrap_elevated(); !ok) return ok;
  if (auto ok = ps::verify_protected_maintenance_program(); !ok) return ok;
  auto own = platform::process::module_file_name();
  if (!own) return std::unexpected(own.error().text());
  auto protected_path = ps::protected_maintenance_program_path();
  if (!protected_path) return std::unexpected(protected_path.error());
  // Compared as paths: element by element, names with their exact case.
  if (*own != *protected_path) {
    return std::unexpected("authorization removal must use the protected maintenance image");
  }
  return ps::with_maintenance_lock(
      clock, [&] { return disable_collector_authorization(owner_pid, owner_start, clock); });
}

std::expected<void, std::string> remove_all_authorizations(platform::clock::Clock& clock) {
  if (auto ok = ps::require_elevated_for_authorization(); !ok) return ok;
  auto opened = ps::open_authorization_folder();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->folder) return {};
  {
    auto authorizations = ps::list_collector_authorizations(*opened->folder);
    if (!authorizations) return std::unexpected(authorizations.error());
    for (auto& authorization : *authorizations) {
      // The first failure stops the loop. Tasks already removed stay removed, and a later run
      // lists only those that remain.
      if (auto removed = remove_collector_task(*opened->folder, authorization.task_name,
                                               *authorization.task, clock);
          !removed) {
        return removed;
      }
    }
  }
  // The block above has already released the listed tasks. Dropping the folder handle too means
  // this function holds nothing inside the folder when the root is asked to delete it.
  opened->folder.reset();
  if (auto deleted = opened->root->delete_folder(ps::kTaskFolderName, 0); !deleted) {
    return std::unexpected(ps::scheduler_error_text(deleted.error()));
  }
  // Checked by a second lookup, as for a single task: only a reported absence is success.
  auto again = opened->root->get_folder(ps::kTaskFolderName);
  if (again) return std::unexpected("collector task folder remains after uninstall");
  if (ps::is_absent_object(again.error())) return {};
  return std::unexpected(ps::scheduler_error_text(again.error()));
}

std::expected<void, std::string> remove_protected_collector_file(platform::clock::Clock& clock) {
  auto collector = ps::protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  const auto first_attempt = clock.now_steady();
  while (true) {
    auto deleted = platform::fs::delete_file(*collector);
    if (deleted) return {};
    const auto code = deleted.error();
    // A collector that is already gone is success, so an uninstall that stopped after this step
    // can be run again.
    if (code == 2 || code == 3) return {};  // not found
    // 32 is a sharing violation and 5 is access denied, which Windows also gives for a program
    // image still in use. A lasting denial looks the same and is reported only once the limit is
    // reached.
    const bool busy = code == 32 || code == 5;
    // The limit is tested after a failed attempt. If the deletes take no time, attempts fall at 0,
    // 50, 100 and so on up to 2000 ms, and the one at 2000 ms is the last.
    if (!busy || clock.now_steady() - first_attempt >= kCollectorDeleteLimit) {
      return std::unexpected("could not remove protected collector: " +
                             platform::win32::io_error_text(code));
    }
    clock.sleep_for(kCollectorDeletePoll);
  }
}

// Windows lets a running program be renamed but not deleted. The rename frees the protected name
// at once, and the file itself goes at the restart. Process 1234 would use
// .torvex-input-bootstrap-uninstall-1234.exe in the same folder.
std::expected<void, std::string> schedule_self_removal(const std::filesystem::path& own_path) {
  const auto tombstone =
      own_path.parent_path() / fmt::format(".torvex-input-bootstrap-uninstall-{}.exe",
                                           platform::process::current_process_id());
  struct stat found{};
  // lstat does not follow links, so even a dangling link under that name counts as taken.
  if (::lstat(tombstone.c_str(), &found) == 0) {
    return std::unexpected("refusing pre-existing protected uninstall tombstone " +
                           tombstone.string());
  }
  if (auto moved = platform::fs::move_file(own_path, tombstone); !moved) {
    return std::unexpected("could not rename protected bootstrap for removal: " +
                           platform::win32::io_error_text(moved.error()));
  }
  // The tombstone's path is what gets scheduled, so the move has to come first.
  auto scheduled = platform::fs::delete_at_restart(tombstone);
  if (scheduled) return {};
  // The error reports both the scheduling failure and whether the old name was restored, since a
  // failed rollback leaves the program under the tombstone name.
  auto back = platform::fs::move_file(tombstone, own_path);
  return std::unexpected(
      "could not schedule protected bootstrap removal: " +
      platform::win32::io_error_text(scheduled.error()) + "; rollback: " +
      (back ? std::string(kRollbackRestored) : rollback_failure_marker(back.error())));
}

std::expected<void, std::string> uninstall_helpers(platform::clock::Clock& clock) {
  if (auto ok = ps::verify_bootstrap_elevated(); !ok) return ok;
  return ps::with_maintenance_lock(clock, [&]() -> Outcome {
    auto own = platform::process::module_file_name();
    if (!own) return std::unexpected("could not resolve bootstrap path: " + own.error().text());
    auto protected_path = ps::protected_maintenance_program_path();
    if (!protected_path) return std::unexpected(protected_path.error());
    // Both tests are needed: the text alone could accept a case variant that names another file,
    // and the file identity alone would accept a link somewhere else. Unlike disable_command, this
    // tolerates a difference in ASCII case.
    if (!equal_ignoring_ascii_case(own->string(), protected_path->string()) ||
        !same_file(*own, *protected_path)) {
      return std::unexpected("uninstall must run from the protected Torvexd bootstrap");
    }
    if (auto ok = ps::verify_protected_maintenance_program(); !ok) return ok;
    if (auto ok = remove_all_authorizations(clock); !ok) return ok;
    if (auto ok = ps::remove_legacy_tasks(clock); !ok) return ok;
    // Looked up again after the removal, because a surviving task would otherwise point at files
    // that the next steps take away.
    auto legacy = ps::legacy_tasks_present();
    if (!legacy) return std::unexpected(legacy.error());
    if (*legacy) {
      return std::unexpected(
          "legacy elevated scheduled tasks remain; uninstall stopped without deleting protected "
          "files");
    }
    // From here on files go, so every task check has to be behind us.
    if (auto ok = remove_protected_collector_file(clock); !ok) return ok;
    // The protected name, which the check above showed to be this program.
    return schedule_self_removal(*protected_path);
  });
}

std::expected<void, std::string> run_maintenance(std::span<const std::string> arguments,
                                                 platform::clock::Clock& clock) {
  static constexpr std::array<std::string_view, 1> kSingle{"--uninstall"};
  auto command = ps::read_helper_command(
      arguments, ps::HelperCommandTable{kSingle, "--disable", kMaintenanceUsage});
  if (!command) return std::unexpected(command.error());
  // The table admits only two names, so whatever is not "--uninstall" is "--disable" with both its
  // numbers read.
  if (command->name == "--uninstall") return uninstall_helpers(clock);
  return disable_command(command->owner_pid, command->owner_start, clock);
}

int maintenance_main() {
  // Arguments that cannot be read are answered with the usage text, like a wrong command line.
  auto arguments = ps::current_process_arguments();
  if (!arguments) {
    return ps::report_helper_result(kMaintenanceProgramName,
                                    std::unexpected(std::string(kMaintenanceUsage)));
  }
  platform::clock::RealClock clock;
  return ps::report_helper_result(kMaintenanceProgramName, run_maintenance(*arguments, clock));
}

}  // namespace torvex::input_host
