// "--disable" for the requesting desktop (this process): only its user's
// task goes, a running collector is stopped first, and every refusal
// leaves the machine as it was.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/input-maintenance/src/tests/maintenance_fixture.h"

namespace torvex::input_host {
namespace {

using bootstrap_testing::RunningChild;
using maintenance_testing::kOtherUserSid;
namespace tsim = platform::sim::task_scheduler;

// Adds nothing to the fixture; it gives these tests their suite name and the refusal table a base.
class Disable : public maintenance_testing::MaintenanceTest {};

TEST_F(Disable, RemovesOnlyTheRequestersTaskAndStopsItsCollectorFirst) {
  RunningChild collector;
  // The child is entered as a running instance of the user's task, by pid and start time, so the
  // pause has a real process to stop.
  ASSERT_TRUE(tsim::add_instance(user_task_path(user_sid_), collector.pid(), collector.start()));
  const auto files = folder_files();
  auto [text, took] = run(disable_line());
  EXPECT_EQ(text, "ok");
  // Six seconds is the stop deadline that the next test runs into, so a shorter time means the
  // collector stopped and was not waited out.
  EXPECT_LT(took, std::chrono::seconds(6));
  // With WNOHANG, waitpid returns 0 while the child still runs; anything else means it has ended.
  EXPECT_NE(::waitpid(static_cast<pid_t>(collector.pid()), nullptr, WNOHANG), 0);
  const std::string left = "\\TorvexdInput;" + user_task_path(kOtherUserSid) + ";";
  EXPECT_EQ(scheduler_paths(), left);
  EXPECT_EQ(folder_files(), files);
  EXPECT_EQ(persistent::collector_authorization_enabled(), false);

  // Nothing left to remove for this user, then no folder at all: both fine.
  EXPECT_EQ(run_text(disable_line()), "ok");
  EXPECT_EQ(scheduler_paths(), left);
  // The other user's task goes first, then the folder list is emptied, so the last call meets a
  // scheduler with no folder.
  ASSERT_TRUE(tsim::remove_task(user_task_path(kOtherUserSid)));
  ASSERT_TRUE(platform::sim::machine::update(
      [](platform::sim::machine::Json& state) { state["scheduler"]["folders"].items().clear(); }));
  EXPECT_EQ(run_text(disable_line()), "ok");
  EXPECT_EQ(scheduler_paths(), "");
  EXPECT_EQ(folder_files(), files);
}

// The instance ignores the stop request, so the pause runs to its deadline and the removal returns
// before the delete.
TEST_F(Disable, ACollectorThatWillNotStopKeepsTheTask) {
  RunningChild collector;
  ASSERT_TRUE(tsim::add_instance(user_task_path(user_sid_), collector.pid(), collector.start()));
  ASSERT_TRUE(tsim::set_ignore_stop(user_task_path(user_sid_), true));
  auto [text, took] = run(disable_line());
  EXPECT_EQ(text, "collector task did not stop before its deadline");
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_NE(scheduler_paths().find(user_task_path(user_sid_)), std::string::npos);
}

struct DisableRefusal {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // folder as an argument.
  void (*arrange)(const std::filesystem::path& folder);
  const char* want;
};

class DisableRefuses : public Disable, public ::testing::WithParamInterface<DisableRefusal> {};

TEST_P(DisableRefuses, AndChangesNothing) {
  GetParam().arrange(folder_);
  // Taken after the arrangement, which may itself change files or tasks; only what the command
  // does is compared.
  const auto tasks = scheduler_paths();
  const auto files = folder_files();
  EXPECT_EQ(run_text(disable_line()), GetParam().want);
  EXPECT_EQ(scheduler_paths(), tasks);
  EXPECT_EQ(folder_files(), files);
}

const DisableRefusal kDisableRefusals[] = {
    {"CopyElsewhere",
     [](const std::filesystem::path& folder) {
       // An identical copy, two levels above the protected folder: the contents match but the path
       // does not.
       const auto copy = folder.parent_path().parent_path() / "torvex-input-bootstrap.exe";
       std::filesystem::copy_file(folder / "torvex-input-bootstrap.exe", copy);
       platform::sim::module_file::set_path(copy);
     },
     "authorization removal must use the protected maintenance image"},
    {"SameFileThroughACaseVariant",
     [](const std::filesystem::path& folder) {
       // The link leads to the very same file, yet the path differs in case, and disable_command
       // compares paths exactly.
       std::filesystem::create_directory_symlink(folder, folder.parent_path() / "TORVEXD");
       platform::sim::module_file::set_path(folder.parent_path() / "TORVEXD" /
                                            "torvex-input-bootstrap.exe");
     },
     "authorization removal must use the protected maintenance image"},
    {"OwnPathUnreadable",
     [](const std::filesystem::path&) {
       platform::sim::calls::fail("GetModuleFileNameW", platform::win32::kEAccessDenied);
     },
     "Access is denied. (0x80070005)"},
    {"DeletionDoesNotTake",
     [](const std::filesystem::path&) {
       // The injected result is the success code, so the delete claims to have worked while the
       // task stays. Only the second lookup in remove_collector_task notices.
       platform::sim::calls::fail("DeleteTask", platform::win32::kSOk);
     },
     "collector authorization remains after removal"},
    {"TamperedOwnTask",
     [](const std::filesystem::path&) {
       // In this descriptor the D: part lacks the P flag that marks a DACL as protected, which is
       // what the expected message reports.
       ASSERT_TRUE(platform::sim::machine::update([](platform::sim::machine::Json& state) {
         for (auto& task : state["scheduler"]["tasks"].items()) task["sddl"] = "O:BAG:BAD:";
       }));
     },
     "DACL is not protected against inheritance"},
};

// The name becomes part of the test's name, so it must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DisableRefuses, ::testing::ValuesIn(kDisableRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex::input_host
