// "--uninstall" as the product's uninstaller runs it: every task, the task
// folder and the legacy tasks first, then the collector, then the program
// itself renamed to its tombstone until the simulated restart. Refusals
// leave every file unless all registrations were gone.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/input-maintenance/src/tests/maintenance_fixture.h"
#include "platform/sim/sim.h"

namespace torvex::input_host {
namespace {

using bootstrap_testing::RunningChild;
using maintenance_testing::kOtherUserSid;
namespace tsim = platform::sim::task_scheduler;
namespace calls = platform::sim::calls;

// HRESULT form of Win32 error 32: the low 16 bits, 0x0020, are the 32 that appears as "os error
// 32" in the expected text.
constexpr platform::win32::Hresult kSharingViolation = platform::win32::hresult(0x80070020);

// Joins the paths waiting for the simulated restart, each followed by ";", in stored order. No
// list gives an empty string; an unreadable state gives its error text, so a comparison fails and
// shows the cause.
std::string pending_deletes() {
  auto state = platform::sim::machine::read();
  if (!state) return state.error();
  std::string out;
  if (const auto* list = state->find("pending_deletes"); list && list->array_items()) {
    for (const auto& entry : *list->array_items()) out += *entry.string() + ";";
  }
  return out;
}

class Uninstall : public maintenance_testing::MaintenanceTest {
 protected:
  // The base set-up must come first: it installs the files and both users' tasks, and the legacy
  // tasks are then added beside them.
  void SetUp() override {
    MaintenanceTest::SetUp();
    add_legacy_tasks();
  }
  std::string uninstall() { return run_text({"--uninstall"}); }
};

// The full successful path with two obstacles: another user's collector is still running, and its
// file stays locked for the first three delete attempts.
TEST_F(Uninstall, RemovesEverythingAndTheRestartTakesTheTombstone) {
  RunningChild collector;
  ASSERT_TRUE(
      tsim::add_instance(user_task_path(kOtherUserSid), collector.pid(), collector.start()));
  // Three refusals, then deletion works. The waits between attempts run on the manual clock, which
  // is why at least 150 ms of simulated time must pass below.
  calls::fail("DeleteFileW", kSharingViolation, 3);
  // Through a folder name differing only in case that is the same folder.
  std::filesystem::create_directory_symlink(folder_, program_files_ / "TORVEXD");
  platform::sim::module_file::set_path(program_files_ / "TORVEXD" / "torvex-input-bootstrap.exe");
  auto [text, took] = run({"--uninstall"});
  EXPECT_EQ(text, "ok");
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(2));
  // With WNOHANG, waitpid returns 0 only while the child is still running, so any other answer
  // shows that the uninstall ended the collector.
  EXPECT_NE(::waitpid(static_cast<pid_t>(collector.pid()), nullptr, WNOHANG), 0);
  EXPECT_EQ(scheduler_paths(), "");
  EXPECT_EQ(folder_files(), tombstone_name() + ";");
  // The running program cannot vanish at once: it stays under its tombstone name and that path is
  // queued for the restart.
  EXPECT_EQ(pending_deletes(), (folder_ / tombstone_name()).string() + ";");

  ASSERT_TRUE(platform::sim::simulate_restart());
  EXPECT_EQ(folder_files(), "");
  // The restart removes the queued file only; the protected folder itself remains.
  EXPECT_TRUE(std::filesystem::is_directory(folder_));
  EXPECT_EQ(pending_deletes(), "");
}

TEST_F(Uninstall, ACollectorBusyForTwoSecondsStopsBeforeTheProgramMoves) {
  // Without a count the failure is permanent, so the retries use up their two seconds and the
  // sharing violation is reported.
  calls::fail("DeleteFileW", kSharingViolation);
  auto [text, took] = run({"--uninstall"});
  EXPECT_EQ(text,
            "could not remove protected collector: The process cannot access the file because it "
            "is being used by another process. (os error 32)");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::milliseconds(2200));
  EXPECT_EQ(scheduler_paths(), "");
  // Both files keep their own names. The collector is deleted before the program is renamed, so
  // giving up there leaves no tombstone, although the registrations are already gone.
  EXPECT_EQ(folder_files(), "torvex-input-bootstrap.exe;torvex-input-host.exe;");
}

// One refusal. The texts are built by functions because the folder and the tombstone name, which
// contains the process ID, are known only at run time.
struct UninstallRefusal {
  const char* name;
  void (*arrange)(const std::filesystem::path& folder, const std::string& tombstone);
  std::string (*want)(const std::filesystem::path& folder, const std::string& tombstone);
  // What the refusal leaves.
  bool registrations_left;
  bool collector_left;
  const char* pending;
};

class UninstallRefuses : public Uninstall,
                         public ::testing::WithParamInterface<UninstallRefusal> {};

TEST_P(UninstallRefuses, AndLeavesWhatItMust) {
  const auto& c = GetParam();
  c.arrange(folder_, tombstone_name());
  // Taken after arrange, so a task that the row itself adds belongs to the expected list.
  const auto tasks = scheduler_paths();
  const auto maintenance_bytes = bootstrap_testing::file_bytes(maintenance_);
  EXPECT_EQ(uninstall(), c.want(folder_, tombstone_name()));
  // Compared only where nothing may have been removed. A false value does not promise an empty
  // scheduler: in LegacyDeletionDoesNotTake a legacy task is still there.
  if (c.registrations_left) {
    EXPECT_EQ(scheduler_paths(), tasks);
  }
  EXPECT_EQ(std::filesystem::exists(collector_), c.collector_left);
  // Reading the original path proves that the program was either never renamed or was renamed back
  // intact.
  EXPECT_EQ(bootstrap_testing::file_bytes(maintenance_), maintenance_bytes);
  EXPECT_EQ(pending_deletes(), c.pending);
}

// Makes the lambdas below return std::string. A bare literal would make their return type const
// char*, and they would no longer convert to the function pointer type of want.
std::string fixed_text(const char* text) { return text; }

const UninstallRefusal kUninstallRefusals[] = {
    {"LeftoverTombstone",
     [](const std::filesystem::path& folder, const std::string& tombstone) {
       // The link's target does not exist, so a check that follows links would see nothing there;
       // the name itself must count as taken. By then the tasks and the collector are already
       // gone.
       std::filesystem::create_symlink("nowhere", folder / tombstone);
     },
     [](const std::filesystem::path& folder, const std::string& tombstone) {
       return "refusing pre-existing protected uninstall tombstone " +
              (folder / tombstone).string();
     },
     false, false, ""},
    {"SchedulingFails",
     [](const std::filesystem::path&, const std::string&) {
       // Lets one MoveFileExW call through and fails the next. The rename works, scheduling the
       // removal fails, and the third call, the rollback, works again.
       calls::fail_after("MoveFileExW", 1, platform::win32::kEAccessDenied, 1);
     },
     [](const std::filesystem::path&, const std::string&) {
       return fixed_text(
           "could not schedule protected bootstrap removal: Access is denied. (os error 5); "
           "rollback: renamed back");
     },
     false, false, ""},
    {"RenameFails",
     [](const std::filesystem::path&, const std::string&) {
       // The first MoveFileExW call is the rename itself, so the text has no rollback part:
       // nothing was moved yet.
       calls::fail("MoveFileExW", platform::win32::kEAccessDenied, 1);
     },
     [](const std::filesystem::path&, const std::string&) {
       return fixed_text(
           "could not rename protected bootstrap for removal: Access is denied. (os error 5)");
     },
     false, false, ""},
    {"HiddenForeignTask",
     [](const std::filesystem::path&, const std::string&) {
       // The last argument hides the task. It must still be found, and before anything is deleted,
       // since this row expects all registrations and the collector to remain.
       ASSERT_TRUE(tsim::add_task("\\TorvexdInput\\Updater", persistent::kCollectorFolderSddl, {},
                                  true, true));
     },
     [](const std::filesystem::path&, const std::string&) {
       return fixed_text("unexpected task in protected collector folder");
     },
     true, true, ""},
    {"LegacyDeletionDoesNotTake",
     [](const std::filesystem::path&, const std::string&) {
       // The two users' tasks go; the first legacy task stays.
       calls::fail_after("DeleteTask", 2, platform::win32::kSOk, 1);
     },
     [](const std::filesystem::path&, const std::string&) {
       // DeleteTask reported success without deleting, so the uninstall has to look again instead
       // of relying on the result. It stops before the collector is touched.
       return fixed_text("legacy task TorvexdInputHost remains after deletion");
     },
     false, true, ""},
    {"CopyWithACaseVariantName",
     [](const std::filesystem::path& folder, const std::string&) {
       // A separate file whose name differs only in case, unlike the folder link in the first
       // test, which leads to the real program. Being in the right folder with a similar name is
       // not enough.
       const auto copy = folder / "torvex-input-BOOTSTRAP.exe";
       std::filesystem::copy_file(folder / "torvex-input-bootstrap.exe", copy);
       platform::sim::module_file::set_path(copy);
     },
     [](const std::filesystem::path&, const std::string&) {
       return fixed_text("uninstall must run from the protected Torvexd bootstrap");
     },
     true, true, ""},
    {"RunFromTheBuild",
     [](const std::filesystem::path&, const std::string&) {
       platform::sim::module_file::set_path(bootstrap_testing::built_maintenance());
     },
     [](const std::filesystem::path&, const std::string&) {
       return fixed_text("uninstall must run from the protected Torvexd bootstrap");
     },
     true, true, ""},
};

// The row name becomes part of the test name, so it must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, UninstallRefuses, ::testing::ValuesIn(kUninstallRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uninstall, AFailedRollbackNamesTheWindowsError) {
  // After the successful rename, both the scheduling and the rollback fail. The program is then
  // left under its tombstone name with nothing queued to remove it.
  calls::fail_after("MoveFileExW", 1, platform::win32::kEAccessDenied, 2);
  EXPECT_EQ(uninstall(),
            "could not schedule protected bootstrap removal: Access is denied. (os error 5); "
            "rollback: not renamed back {hresult: 0x80070005, message: \"Access is denied.\"}");
  EXPECT_EQ(folder_files(), tombstone_name() + ";");
  EXPECT_EQ(pending_deletes(), "");
}

}  // namespace
}  // namespace torvex::input_host
