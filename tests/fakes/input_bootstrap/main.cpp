// Stands in for the elevated bootstrap and maintenance program in end-to-end
// tests. It appends its path and arguments to $TORVEX_FAKE_BOOTSTRAP_LOG, then:
// "--install" lays the collector found beside it, and itself, out in the
// protected folder; "--enable ..." registers this user's collector task;
// "--disable ..." deletes it. Exit 0, or 1 with the reason on stderr.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/process/process.h"
#include "platform/security/sim.h"
#include "platform/task_scheduler/sim.h"
#include "platform/win32/wide.h"

namespace {

namespace fs = std::filesystem;
namespace persistent = torvex::input_host::persistent;
namespace tsim = torvex::platform::sim::task_scheduler;
using torvex::platform::win32::to_wide;

// Owned by the administrators group, with P blocking inherited entries. SYSTEM and administrators
// get full access, the built-in users group only the narrower mask.
constexpr std::string_view kProtectedSddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
constexpr std::string_view kTaskFolderSddl = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

int failed(const std::string& why) {
  std::fprintf(stderr, "fake bootstrap: %s\n", why.c_str());
  return 1;
}

// Stops at the first failure and leaves what was already copied in place. An existing folder is no
// error and existing files are overwritten, so it can be run again.
int install() {
  auto self = torvex::platform::process::module_file_name();
  auto folder = persistent::protected_directory_path();
  if (!self || !folder) return failed("no own path or protected folder");
  // Pairs of source and target. The running program is copied under the maintenance file name,
  // whatever it is called now.
  const fs::path programs[][2] = {{fs::path(*self).parent_path() / persistent::kCollectorFileName,
                                   *folder / persistent::kCollectorFileName},
                                  {*self, *folder / persistent::kMaintenanceFileName}};
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return failed(ec.message());
  for (const auto& [from, to] : programs) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return failed(from.string() + ": " + ec.message());
  }
  // Set after the copying, on both files as well as the folder, so that each carries the
  // descriptor itself.
  for (const auto& path : {*folder, programs[0][1], programs[1][1]}) {
    if (auto set = torvex::platform::sim::security::set_path_descriptor(path, kProtectedSddl);
        !set) {
      return failed(set.error());
    }
  }
  return 0;
}

// Both --enable and --disable build the path here, so they must agree on the task's name. The SID
// at its end gives each user a separate task.
std::string task_path(const std::string& sid) {
  return "\\" + torvex::platform::win32::from_wide(persistent::kTaskFolderName) + "\\" +
         std::string(persistent::kCollectorTaskPrefix) + sid;
}

// Registers a task with a single action: run the protected collector, with its own folder as
// working directory, under the given SID.
int enable(const std::string& sid) {
  auto collector = persistent::protected_collector_path();
  if (!collector) return failed("no protected collector path");
  torvex::platform::task_scheduler::Definition d;
  d.principal.user_id = to_wide(sid);
  d.actions.push_back(torvex::platform::task_scheduler::Action{
      torvex::platform::task_scheduler::kActionExec, to_wide(collector->string()),
      to_wide(persistent::kCollectorTaskArguments), to_wide(collector->parent_path().string())});
  // The folder goes in before the task whose path lies under it.
  auto folder = tsim::add_folder(
      "\\" + torvex::platform::win32::from_wide(persistent::kTaskFolderName), kTaskFolderSddl);
  if (!folder) return failed(folder.error());
  // Read and execute go to this one SID, where the folder's descriptor names the whole users
  // group.
  const auto sddl = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + sid + ")";
  auto task = tsim::add_task(task_path(sid), sddl, d);
  return task ? 0 : failed(task.error());
}

}  // namespace

int main(int argc, char** argv) {
  // Logged before the arguments are checked, so a run without an action or with an unknown one
  // still leaves a line. A failed path lookup shows as "?".
  if (const char* log = std::getenv("TORVEX_FAKE_BOOTSTRAP_LOG")) {
    std::ofstream out(log, std::ios::app);
    auto self = torvex::platform::process::module_file_name();
    out << (self ? self->string() : "?");
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
  }
  if (argc < 2) return failed("no action");
  const std::string_view action = argv[1];
  if (action == "--install") return install();
  // Looked up after --install has been handled, so installing does not depend on it. The task
  // belongs to the user running this process; arguments after the action are logged but not
  // otherwise used.
  auto sid = persistent::current_process_user_sid_string();
  if (!sid) return failed(sid.error());
  if (action == "--enable") return enable(*sid);
  if (action == "--disable") {
    auto removed = tsim::remove_task(task_path(*sid));
    return removed ? 0 : failed(removed.error());
  }
  return failed("unknown action");
}
