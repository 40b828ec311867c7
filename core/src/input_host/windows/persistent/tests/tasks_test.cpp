// The user's collector authorisation in the simulated Task Scheduler: its
// states, every definition rule, the folders' security, the legacy probe,
// and COM initialisations that always balance.

#include "core/src/input_host/windows/persistent/tasks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/security/accounts.h"
#include "platform/win32/live_objects.h"

namespace torvex::input_host::persistent {
namespace {

namespace tsim = platform::sim::task_scheduler;
namespace ts = platform::task_scheduler;
using testing::u16;

// Runs every test between install() and a leak check: COM initialisations must return to depth
// zero with none unmatched, and the live object count must match its starting value. The tests
// register folders and tasks in the simulated scheduler, then compare the text of one query with
// the expected wording, so a changed message fails here too.
class Tasks : public testing::MachineTest {
 protected:
  void SetUp() override { install(); }
  void TearDown() override {
    EXPECT_EQ(platform::sim::com::depth(), 0);
    EXPECT_EQ(platform::sim::com::unmatched_total(), 0);
    EXPECT_EQ(platform::win32::live_object_count(), live_before_);
  }

  // Folds both layers of the result into one string, the error text or "true"/"false", so a single
  // comparison covers success and failure.
  std::string enabled_text() {
    auto enabled = collector_authorization_enabled();
    if (!enabled) return enabled.error();
    return *enabled ? "true" : "false";
  }

  // Requests a session for this very process, with its real pid and creation time. The pipe name
  // is the prefix, the pid, a dash and a 20-character suffix.
  std::string request_text() {
    const auto pid = platform::process::current_process_id();
    const auto start = *platform::process::creation_time(pid);
    auto running = request_collector_session(
        pid, start, fmt::format("{}{}-0123456789abcdef0123", kSessionPipePrefix, pid));
    return running ? "started" : running.error();
  }

  // Initialised while the fixture is constructed, before SetUp, so an object that install() or the
  // test leaves alive shows up as a difference in TearDown.
  std::int64_t live_before_ = platform::win32::live_object_count();
};

// Walks from no folder, to a folder without a task, to a paused task, to an enabled one. A paused
// task still counts as enabled authorization; only the session request tells the two apart.
TEST_F(Tasks, AuthorizationStatesAsTheDesktopSeesThem) {
  EXPECT_EQ(enabled_text(), "false");
  EXPECT_EQ(request_text(), "admin-game hotkeys have not been enabled");
  ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", testing::kTaskFolderSddl));
  EXPECT_EQ(enabled_text(), "false");
  EXPECT_EQ(request_text(), "admin-game hotkeys have not been enabled for this user");
  authorize(collector_definition(), false);
  EXPECT_EQ(enabled_text(), "true");
  EXPECT_EQ(request_text(),
            "helper authorization is paused; finish or retry its administrator update");
  ASSERT_TRUE(tsim::set_task_enabled(task_path(), true));
  EXPECT_EQ(enabled_text(), "true");
}

TEST_F(Tasks, EachDefinitionRuleHasItsText) {
  // Ties the name to the fixture's SID, which lets the "ALICE" row resolve despite its different
  // case; the "nobody" row has no such account.
  ASSERT_TRUE(platform::security::add_account("alice", user_sid_));
  struct Case {
    const char* name;
    std::function<void(ts::Definition&)> change;
    std::string want;
  };
  const std::string command = "collector authorization does not use the fixed protected command";
  const std::string principal = "collector authorization has an unexpected principal";
  // Each row makes one change to a sound definition, so the text it expects belongs to that rule
  // alone. Rows that expect "true" mark what must stay accepted: an account name in place of a
  // SID, and any execution time limit. The "other user" row fails at account lookup, before the
  // principal comparison could report it.
  const Case cases[] = {
      {"sound", [](ts::Definition&) {}, "true"},
      {"account name", [](ts::Definition& d) { d.principal.user_id = u"ALICE"; }, "true"},
      {"a trigger", [](ts::Definition& d) { d.trigger_count = 1; },
       "collector authorization must have no triggers"},
      {"two actions", [](ts::Definition& d) { d.actions.push_back(d.actions[0]); },
       "collector authorization must have exactly one action"},
      {"path in other case",
       [&](ts::Definition& d) {
         auto path = collector_.string();
         // Overwrites the fifth character from the end. The row is a pure case change only while
         // that character is a lowercase e; with another file name it would test a different path
         // instead.
         path[path.size() - 5] = 'E';
         d.actions[0].path = u16(path);
       },
       command},
      {"trailing blank", [](ts::Definition& d) { d.actions[0].arguments += u" "; }, command},
      {"working directory", [](ts::Definition& d) { d.actions[0].working_directory = u"/tmp"; },
       command},
      {"run level 0", [](ts::Definition& d) { d.principal.run_level = ts::kRunLevelLua; },
       principal},
      {"logon type", [](ts::Definition& d) { d.principal.logon_type = 1; }, principal},
      {"group", [](ts::Definition& d) { d.principal.group_id = u"S-1-5-32-544"; }, principal},
      {"other user", [](ts::Definition& d) { d.principal.user_id = u"S-1-5-21-9-9-9-1001"; },
       "cannot resolve the task principal account"},
      {"unresolvable account", [](ts::Definition& d) { d.principal.user_id = u"nobody"; },
       "cannot resolve the task principal account"},
      {"multiple instances 1", [](ts::Definition& d) { d.settings.multiple_instances = 1; },
       "collector authorization permits an unexpected launch lifecycle"},
      {"start when available", [](ts::Definition& d) { d.settings.start_when_available = true; },
       "collector authorization permits an unexpected launch lifecycle"},
      {"time limit is not checked",
       [](ts::Definition& d) { d.settings.execution_time_limit = u"PT1H"; }, "true"},
      {"not an exec action", [](ts::Definition& d) { d.actions[0].type = ts::kActionComHandler; },
       "Task Scheduler: No such interface supported (0x80004002)"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh definition each round; reusing one would pile up the changes of earlier
    // rows.
    auto definition = collector_definition();
    c.change(definition);
    authorize(definition);
    EXPECT_EQ(enabled_text(), c.want) << c.name;
  }
}

TEST_F(Tasks, FolderAndTaskSecurity) {
  const std::string outside = "task grants access outside its authorized Windows user";
  const std::string untrusted = "DACL grants an untrusted write, delete, or security-control right";
  authorize(collector_definition());
  // WD in the trustee position is Everyone and AU is Authenticated Users. Generic read alone is
  // enough for the task to be refused.
  for (const char* extra : {"(A;;GR;;;WD)", "(A;;GR;;;AU)"}) {
    ASSERT_TRUE(tsim::add_task(task_path(), task_sddl(extra), collector_definition()));
    EXPECT_EQ(enabled_text(), outside) << extra;
  }
  // Puts back the plain descriptor, otherwise the extra entry would still decide the root checks
  // below.
  ASSERT_TRUE(tsim::add_task(task_path(), task_sddl(), collector_definition()));
  // The root may let others write, not re-secure or delete it.
  ASSERT_TRUE(tsim::set_root_security("O:SYD:(A;;GW;;;BU)"));
  EXPECT_EQ(enabled_text(), "true");
  // Here WD stands in the rights position and means WRITE_DAC, so built-in users could rewrite the
  // root's security, unlike the plain GW accepted above.
  ASSERT_TRUE(tsim::set_root_security("O:SYD:(A;;WD;;;BU)"));
  EXPECT_EQ(enabled_text(), untrusted);
  ASSERT_TRUE(tsim::set_root_security(tsim::kRootSddl));
  // The DACL flags lack P, so entries could be inherited from the parent; the sole entry, full
  // access for SYSTEM, is not what gets refused.
  ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", "O:BAG:BAD:(A;;FA;;;SY)"));
  EXPECT_EQ(enabled_text(), "DACL is not protected against inheritance");
  ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", testing::kTaskFolderSddl));

  // Each injected failure hits one call and is then used up, so the faults below don't overlap and
  // the last query succeeds again.
  platform::sim::calls::fail("GetSecurityDescriptor", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(enabled_text(), "Task Scheduler: Access is denied. (0x80070005)");
  platform::sim::calls::fail("GetTask", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(enabled_text(), "Task Scheduler: Access is denied. (0x80070005)");
  // This code from GetFolder reads as "not authorized" rather than as an error, unlike access
  // denied from the other calls.
  platform::sim::calls::fail("GetFolder", ts::kSchedENoAccountInformation, 1);
  EXPECT_EQ(enabled_text(), "false");
  platform::sim::calls::fail("Connect", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(enabled_text(), "could not connect to Task Scheduler: Access is denied. (0x80070005)");
  platform::sim::calls::fail("CoCreateInstance", platform::win32::kEFail, 1);
  EXPECT_EQ(enabled_text(),
            "could not create Task Scheduler client: Unspecified error (0x80004005)");
  EXPECT_EQ(enabled_text(), "true");
}

TEST_F(Tasks, LegacyTasksAndApartments) {
  EXPECT_EQ(legacy_tasks_present(), false);
  // An empty definition is enough, because the legacy probe looks at presence and not at content.
  ASSERT_TRUE(tsim::add_task("\\TorvexdAdminAutostart", tsim::kRootSddl, ts::Definition{}));
  EXPECT_EQ(legacy_tasks_present(), true);
  // The single failure lands on the first lookup, so the expected text also pins TorvexdInputHost
  // as the first name probed. The error wins even though the other legacy task exists.
  platform::sim::calls::fail("GetTask", platform::win32::kEAccessDenied, 1);
  EXPECT_EQ(legacy_tasks_present().error(),
            "could not query legacy task TorvexdInputHost: Access is denied. (0x80070005)");

  // A thread already in a single-threaded apartment cannot join ours.
  std::string seen;
  // Apartments belong to a thread, so a separate one keeps the test's own thread out of the
  // single-threaded apartment.
  std::thread sta([&] {
    // A failed ASSERT leaves only this lambda; `seen` then stays empty and the comparison after
    // the join fails.
    ASSERT_TRUE(platform::com::co_initialize_ex(platform::com::kCoinitApartmentThreaded));
    auto enabled = collector_authorization_enabled();
    seen = enabled ? "passed" : enabled.error();
    // Balances only this thread's own initialisation. The refused one inside the query must not be
    // uninitialised as well, or TearDown would find an unmatched call.
    platform::com::co_uninitialize();
  });
  sta.join();
  // 0x80010106 is RPC_E_CHANGED_MODE, COM's refusal to change a thread's concurrency model.
  EXPECT_EQ(seen, "could not initialize Task Scheduler COM: 0x80010106");
}

}  // namespace
}  // namespace torvex::input_host::persistent
