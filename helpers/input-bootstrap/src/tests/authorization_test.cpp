// "--enable" in-process, the test process being the requesting desktop:
// the task it registers, the approval under another account, the tampered
// tasks and folders every later run refuses, and the uninstall check.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "helpers/input-bootstrap/src/bootstrap.h"
#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"
#include "platform/security/accounts.h"
#include "platform/sim/machine_state.h"
#include "platform/token/token.h"

namespace torvex::input_host {
namespace {

namespace ts = platform::task_scheduler;
namespace tsim = platform::sim::task_scheduler;
namespace machine = platform::sim::machine;
using persistent::testing::u16;

// Runs "--enable" inside the test process and turns the results into plain strings, so that one
// comparison covers success and the exact refusal. enable() drives the command, listing() reads
// back what is registered, and tamper() edits the stored task between the two.
class Enable : public bootstrap_testing::BootstrapTest {
 protected:
  // The PID and creation time must belong to the same live process, because the requester check
  // compares them. This process names itself, so requester and bootstrap share one account and
  // session.
  std::string enable() {
    const auto pid = platform::process::current_process_id();
    const std::vector<std::string> line{"--enable", "--owner-pid", std::to_string(pid),
                                        "--owner-start",
                                        std::to_string(*platform::process::creation_time(pid))};
    auto result = run_bootstrap(line, images(), clock_);
    return result ? "ok" : result.error();
  }
  /// The listing every update starts with, as text.
  std::string listing() {
    auto opened = persistent::open_authorization_folder();
    if (!opened) return opened.error();
    // A missing folder is not an error of the opening call, so it gets its own text. Task names
    // each end in ";", so one registration reads "Collector-<sid>;" and an empty folder gives an
    // empty string.
    if (!opened->folder) return "no folder";
    auto list = persistent::list_collector_authorizations(*opened->folder);
    if (!list) return list.error();
    std::string names;
    for (const auto& a : *list) names += a.task_name + ";";
    return names;
  }
  /// Rewrites this user's registered task in the machine state.
  void tamper(const std::function<void(machine::Json&)>& change) {
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper, not
    // the calling test.
    ASSERT_TRUE(machine::update([&](machine::Json& state) {
      for (auto& task : state["scheduler"]["tasks"].items()) {
        // The full path is compared, so other tasks in the simulated scheduler stay as they are.
        if (*task.find("path")->string() == task_path()) change(task);
      }
    }));
  }
};

TEST_F(Enable, RegistersTheUsersTaskWithTheTablesValues) {
  ASSERT_EQ(enable(), "ok");
  EXPECT_TRUE(persistent::verify_protected_installation());
  auto opened = persistent::open_authorization_folder();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->folder);
  EXPECT_EQ(opened->folder->path(), u"\\TorvexdInput");
  // SYSTEM and Administrators get full control, Users may read and execute. The P flag keeps
  // entries of the parent folder from being inherited.
  EXPECT_EQ(*opened->folder->get_security_descriptor(5),
            "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)");
  auto task = opened->folder->get_task(u16("Collector-" + user_sid_));
  ASSERT_TRUE(task);
  // Unlike the folder, the task names this one user's SID in place of Users, so other standard
  // accounts get no access to it.
  EXPECT_EQ(*(*task)->get_security_descriptor(5),
            "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + user_sid_ + ")");
  EXPECT_EQ((*task)->get_enabled(), true);
  auto d = *(*task)->get_definition();
  // Without triggers the task runs on demand and not by a schedule or event.
  EXPECT_EQ(d.trigger_count, 0);
  EXPECT_EQ(d.principal.user_id, u16(user_sid_));
  // The interactive token ties the run to the user's logged-on session with no stored password,
  // and the highest run level gives it the elevated token without a new prompt.
  EXPECT_EQ(d.principal.logon_type, ts::kLogonInteractiveToken);
  EXPECT_EQ(d.principal.run_level, ts::kRunLevelHighest);
  const auto& s = d.settings;
  // Parallel instances let a new start go ahead while an earlier collector still runs. Missed
  // starts are not made up for and failed ones are not retried.
  EXPECT_TRUE(s.allow_demand_start && !s.start_when_available && s.restart_count == 0 &&
              s.multiple_instances == ts::kInstancesParallel);
  EXPECT_TRUE(!s.disallow_start_if_on_batteries && !s.stop_if_going_on_batteries &&
              !s.run_only_if_idle && !s.run_only_if_network_available && s.allow_hard_terminate &&
              s.enabled);
  // PT0S means no time limit, so the scheduler does not end a long session.
  EXPECT_EQ(s.execution_time_limit, u"PT0S");
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0].path, u16(collector_.string()));
  // The command line is fixed at registration. Task Scheduler fills $(Arg0) to $(Arg2) from the
  // parameters of each start, so a caller chooses the owner's PID, its start time and the pipe,
  // but not the program or its mode.
  EXPECT_EQ(d.actions[0].arguments,
            u"--session --owner-pid $(Arg0) --owner-start $(Arg1) --pipe $(Arg2)");
  EXPECT_EQ(d.actions[0].working_directory, u16(folder_.string()));
  // Enabling again updates in place.
  EXPECT_EQ(enable(), "ok");
  // One name after two runs shows that the second registration replaced the first.
  EXPECT_EQ(listing(), "Collector-" + user_sid_ + ";");
}

TEST_F(Enable, AnApprovalUnderAnotherAccountChangesNothing) {
  // The prompt started this process elevated for someone else.
  const auto pid = platform::process::current_process_id();
  const auto start = *platform::process::creation_time(pid);
  // The child plays the desktop. It is alive and its start time is right, so the refusal below
  // comes from the account and not from a stale PID.
  bootstrap_testing::RunningChild desktop;
  // Rewrites the token record of this process, not of the child, so the bootstrap now appears to
  // run as a different user from the one who asked.
  ASSERT_TRUE(platform::token::write_record(pid, start, {"S-1-5-21-9-9-9-1001", true, 1}));
  const std::vector<std::string> line{"--enable", "--owner-pid", std::to_string(desktop.pid()),
                                      "--owner-start", std::to_string(desktop.start())};
  auto result = run_bootstrap(line, images(), clock_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "approval must use the desktop's Windows account and session; alternate "
            "administrator credentials are not supported");
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // No mutex directory means the refusal came before the maintenance lock was taken.
  EXPECT_FALSE(std::filesystem::exists(state_ / "mutexes"));
}

// Each case starts from a good registration, changes one thing, and expects the same verdict from
// the listing and from a new "--enable". This keeps an update from silently overwriting a task
// that fails the checks.
TEST_F(Enable, TamperedTasksAndFoldersAreRefusedByEveryLaterRun) {
  ASSERT_EQ(enable(), "ok");
  // The name must be unknown at first, so that the case using it as principal passes because of
  // the entry added next, which maps it to this user's SID.
  ASSERT_TRUE(platform::security::lookup_account_name("alice").error().code != 0);
  ASSERT_TRUE(machine::update([&](machine::Json& state) {
    auto account = machine::Json::object();
    account["name"] = "alice";
    account["sid"] = user_sid_;
    state["accounts"].items().push_back(std::move(account));
  }));
  const std::string lifecycle = "collector authorization permits an unexpected launch lifecycle";
  struct Case {
    const char* what;
    std::function<void(machine::Json&)> change;
    std::string want;
  };
  // The two "ok" cases mark what is tolerated: another time limit, and a principal written as a
  // name that resolves to the same SID. The other cases must be refused with the exact text given.
  const Case cases[] = {
      {"a trigger", [](machine::Json& t) { t["definition"]["triggers"] = 1; },
       "collector authorization must have no triggers"},
      {"queued instances",
       [](machine::Json& t) { t["definition"]["settings"]["multiple_instances"] = 1; }, lifecycle},
      {"start when available",
       [](machine::Json& t) { t["definition"]["settings"]["start_when_available"] = true; },
       lifecycle},
      {"another time limit",
       [](machine::Json& t) { t["definition"]["settings"]["execution_time_limit"] = "PT1H"; },
       "ok"},
      {"the principal by a name that resolves",
       [](machine::Json& t) { t["definition"]["principal"]["user_id"] = "alice"; }, "ok"},
      {"a copy outside the folder",
       [&](machine::Json& t) {
         // The file name stays the same and just the directory differs, so the check has to
         // compare the whole path.
         t["definition"]["actions"].items()[0]["path"] =
             (program_files_ / "torvex-input-host.exe").string();
       },
       "collector authorization does not use the fixed protected command"},
      {"two actions",
       [](machine::Json& t) {
         auto& actions = t["definition"]["actions"].items();
         actions.push_back(actions[0]);
       },
       "collector authorization must have exactly one action"},
      {"a Users write grant",
       [&](machine::Json& t) {
         // The extra entry is appended to the valid descriptor, so the added grant alone causes
         // the refusal. Full access for Users includes write rights.
         t["sddl"] = persistent::collector_task_sddl(user_sid_) + "(A;;FA;;;BU)";
       },
       "DACL grants an untrusted write, delete, or security-control right"},
      {"a foreign read grant",
       [&](machine::Json& t) {
         // Read access alone is refused too when it goes to another account, which the check for
         // write rights would not catch.
         t["sddl"] = persistent::collector_task_sddl(user_sid_) + "(A;;GR;;;S-1-5-21-9-9-9-1002)";
       },
       "task grants access outside its authorized Windows user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine::Json saved;
    tamper([&](machine::Json& t) { saved = t; });
    tamper(c.change);
    // The listing runs before enable(), because a successful enable registers the task again and
    // would hide the change.
    EXPECT_EQ(listing(), c.want == "ok" ? "Collector-" + user_sid_ + ";" : c.want);
    // A new grant refuses what it would otherwise replace.
    EXPECT_EQ(enable(), c.want);
    // Puts the whole saved task back, since a refused run leaves the changed one in place and the
    // next case needs a good start.
    tamper([&](machine::Json& t) { t = saved; });
  }

  // Strays in the folder.
  ASSERT_TRUE(tsim::add_folder("\\TorvexdInput\\Sub", persistent::kCollectorFolderSddl));
  EXPECT_EQ(listing(), "unexpected subfolders in protected collector authorization");
  EXPECT_EQ(enable(), "unexpected subfolders in protected collector authorization");
  // The subfolder has to go first, or its refusal would hide the one expected for the stray task.
  ASSERT_TRUE(machine::update([](machine::Json& state) {
    std::erase_if(state["scheduler"]["folders"].items(), [](const machine::Json& f) {
      return *f.find("path")->string() == "\\TorvexdInput\\Sub";
    });
  }));
  ASSERT_TRUE(tsim::add_task("\\TorvexdInput\\Updater", persistent::kCollectorFolderSddl,
                             collector_definition(), true, /*hidden=*/true));
  // The stray is registered as hidden and still has to be found.
  EXPECT_EQ(listing(), "unexpected task in protected collector folder");
  EXPECT_EQ(enable(), "unexpected task in protected collector folder");
}

// The check runs unelevated throughout, and each obstacle is removed before the next is added, so
// each refusal has one cause.
TEST_F(Enable, UninstallIsAllowedOnlyWithNothingLeftRegistered) {
  const auto check = [] {
    auto result = check_uninstall_allowed();
    return result ? "ok" : result.error();
  };
  platform::sim::elevation::set_elevated(false);
  EXPECT_EQ(check(), "ok");
  const std::string remain =
      "elevated hotkey registrations remain; install/update the Input Host from Settings before "
      "uninstalling";
  // An empty folder is enough to block the uninstall, even with no task in it.
  ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", persistent::kCollectorFolderSddl));
  EXPECT_EQ(check(), remain);
  ASSERT_TRUE(machine::update(
      [](machine::Json& state) { state["scheduler"]["folders"] = machine::Json::array(); }));
  // This task lies outside the collector folder, so it blocks the uninstall by its own path.
  ASSERT_TRUE(tsim::add_task("\\TorvexdAdminAutostart", persistent::kCollectorFolderSddl, {}));
  EXPECT_EQ(check(), remain);
  ASSERT_TRUE(tsim::remove_task("\\TorvexdAdminAutostart"));
  // Installed: the protected maintenance program must pass its checks.
  platform::sim::elevation::set_elevated(true);
  // Installing needs elevation, which is dropped again before the check. Installed helpers with no
  // registrations do not block the uninstall.
  ASSERT_TRUE(persistent::install_protected_helpers(images(), clock_));
  platform::sim::elevation::set_elevated(false);
  EXPECT_EQ(check(), "ok");
  // Gives Users full access to the maintenance program. Nothing is registered, so the refusal
  // comes from the file's descriptor and names its path.
  protect(maintenance_, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)");
  EXPECT_EQ(check(), "protected path " + maintenance_.string() +
                         ": DACL grants an untrusted write, delete, or security-control right");
}

}  // namespace
}  // namespace torvex::input_host
