// Updates around existing authorisations, the maintenance lock and the
// legacy tasks, every wait on a ManualClock: running collectors stopped
// first, flags restored after a failure, a lock held by another process.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "core/src/input_host/windows/persistent/maintenance_lock.h"
#include "helpers/input-bootstrap/src/bootstrap.h"
#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"
#include "platform/security/named_security.h"
#include "platform/sim/system_dir.h"

namespace torvex::input_host {
namespace {

namespace ts = platform::task_scheduler;
namespace tsim = platform::sim::task_scheduler;
using bootstrap_testing::on_manual_clock;
using bootstrap_testing::RunningChild;
using persistent::testing::u16;
using Outcome = std::expected<void, std::string>;

constexpr const char* kOtherSid = "S-1-5-21-9-9-9-1002";

// Starts from a finished install with two per-user collector tasks, the test user's enabled and
// the other one's disabled, so flags() reads "on off " before an update. A failed update whose
// restore works must give that text again, a successful one "on on ".
class Update : public bootstrap_testing::BootstrapTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(persistent::install_protected_helpers(images(), clock_));
    ASSERT_TRUE(tsim::add_folder("\\TorvexdInput", persistent::kCollectorFolderSddl));
    add_user_task(user_sid_, true);
    add_user_task(kOtherSid, false);
  }
  void add_user_task(const std::string& sid, bool enabled) {
    auto d = collector_definition();
    d.principal.user_id = u16(sid);
    ASSERT_TRUE(tsim::add_task(path_of(sid), persistent::collector_task_sddl(sid), d, enabled));
  }
  static std::string path_of(const std::string& sid) { return "\\TorvexdInput\\Collector-" + sid; }
  // One word for each task, the test user's first, each followed by a space; the expected strings
  // include that trailing space.
  std::string flags() {
    std::string out;
    for (const auto& sid : {user_sid_, std::string(kOtherSid)}) {
      ts::RegisteredTask task(u16(path_of(sid)));
      out += *task.get_enabled() ? "on " : "off ";
    }
    return out;
  }
  // The second value is the time that passed on the manual clock, so the bounds in the tests
  // measure deadlines without really waiting for them.
  std::pair<Outcome, std::chrono::milliseconds> update() {
    return on_manual_clock<Outcome>(
        clock_, [&] { return update_helper_with_authorizations_paused(images(), clock_); });
  }
  static std::string text(const Outcome& outcome) { return outcome ? "ok" : outcome.error(); }
};

TEST_F(Update, ASuccessfulUpdateStopsRunningCollectorsAndLeavesEveryTaskEnabled) {
  RunningChild collector;
  ASSERT_TRUE(tsim::add_instance(path_of(user_sid_), collector.pid(), collector.start()));
  // One more byte makes this image differ from the one SetUp installed, so the byte comparison
  // below can't pass on the old file.
  collector_image_.push_back('2');
  auto [result, took] = update();
  EXPECT_EQ(text(result), "ok");
  EXPECT_EQ(flags(), "on on ");
  EXPECT_EQ(bootstrap_testing::file_bytes(collector_),
            std::string(collector_image_.begin(), collector_image_.end()));
  // Six seconds is when the pause gives up, as the next test shows; staying below it means the
  // collector stopped in time.
  EXPECT_LT(took, std::chrono::seconds(6));
  // The stand-in's Stop ended it.
  EXPECT_NE(::waitpid(static_cast<pid_t>(collector.pid()), nullptr, WNOHANG), 0);
}

// Four updates run on the same two tasks, and what one leaves is where the next one starts: the
// flags go "on off ", "on off ", "off off " and at last "on on ".
TEST_F(Update, AFailedUpdateRestoresEachFlagAndAFailedRestoreSaysBoth) {
  // A collector that will not stop fails the pause after 6 s.
  RunningChild collector;
  ASSERT_TRUE(tsim::add_instance(path_of(kOtherSid), collector.pid(), collector.start()));
  ASSERT_TRUE(tsim::set_ignore_stop(path_of(kOtherSid), true));
  auto [result, took] = update();
  EXPECT_EQ(text(result), "collector task did not stop before its deadline");
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LT(took, std::chrono::milliseconds(6200));
  EXPECT_EQ(flags(), "on off ");
  // The task goes on ignoring Stop for the rest of the test, so the process has to be gone before
  // a later pause can succeed.
  collector.kill(SIGKILL);

  // The install itself failing after both were paused.
  platform::sim::calls::fail("CreateFileW", platform::win32::hresult_from_win32(5), 1);
  // The temporary name carries the ID of the process doing the update, here the test itself: with
  // PID 4321 it would be .torvex-input-host.exe.4321.new.
  const std::string create_failed = "could not create replacement " +
                                    (folder_ / ".torvex-input-host.exe.").string() +
                                    std::to_string(platform::process::current_process_id()) +
                                    ".new: Access is denied. (os error 5)";
  std::tie(result, took) = update();
  EXPECT_EQ(text(result), create_failed);
  EXPECT_EQ(flags(), "on off ");

  // The same, with the first restore failing too: two pauses go through.
  platform::sim::calls::fail("CreateFileW", platform::win32::hresult_from_win32(5), 1);
  // Calls one and two disable the tasks; the third, which would switch the user's task back on,
  // fails; after it the other task just goes back to off. That is why both end up off.
  platform::sim::calls::fail_after("put_Enabled", 2, platform::win32::kEAccessDenied, 1);
  std::tie(result, took) = update();
  EXPECT_EQ(text(result), "helper update result \"" + create_failed +
                              "\"; could not restore authorization: Task Scheduler: Access is "
                              "denied. (0x80070005)");
  EXPECT_EQ(flags(), "off off ");
  // A later good update enables both again.
  std::tie(result, took) = update();
  EXPECT_EQ(text(result), "ok");
  EXPECT_EQ(flags(), "on on ");
}

// The first update fails on a legacy task that ignores Stop; the second succeeds once Stop works
// again and has to remove both legacy names.
TEST_F(Update, LegacyTasksAreRemovedAndOneThatWillNotStopEndsTheInstall) {
  for (const auto* name : {"\\TorvexdInputHost", "\\TorvexdAdminAutostart"}) {
    ASSERT_TRUE(tsim::add_task(name, persistent::kCollectorFolderSddl, {}));
  }
  RunningChild legacy;
  ASSERT_TRUE(tsim::add_instance("\\TorvexdInputHost", legacy.pid(), legacy.start()));
  ASSERT_TRUE(tsim::set_ignore_stop("\\TorvexdInputHost", true));
  auto [result, took] = update();
  EXPECT_EQ(text(result), "legacy task TorvexdInputHost did not stop within two seconds");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(flags(), "on off ");
  ASSERT_TRUE(tsim::set_ignore_stop("\\TorvexdInputHost", false));
  std::tie(result, took) = update();
  EXPECT_EQ(text(result), "ok");
  EXPECT_EQ(persistent::legacy_tasks_present(), false);
}

// Unlike Update, this fixture installs nothing, so a folder_ still absent after a refused install
// shows that the lock is asked for before files are written.
class MaintenanceLockTest : public bootstrap_testing::BootstrapTest {
 protected:
  std::string acquire_text(std::chrono::milliseconds* took = nullptr) {
    auto [result, waited] = on_manual_clock<std::string>(clock_, [&]() -> std::string {
      // The lock is a local of the lambda and is destroyed before the text is returned, so "held"
      // means it was obtained, not that it is still kept.
      auto lock = persistent::acquire_maintenance_lock(clock_);
      return lock ? "held" : lock.error();
    });
    if (took) *took = waited;
    return result;
  }
};

TEST_F(MaintenanceLockTest, WaitsThirtySecondsForAHolderAndTakesOverFromADeadOne) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  // The child takes the lock on a real clock and then sleeps with it until it is killed, so the
  // holder dies without running any cleanup.
  if (holder == 0) {
    platform::clock::RealClock real;
    auto lock = persistent::acquire_maintenance_lock(real);
    (void)!::write(ready[1], lock ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  // Blocks until the child has tried for the lock; without this the parent could get there first.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  std::chrono::milliseconds took{};
  EXPECT_EQ(acquire_text(&took),
            "another helper maintenance operation is still running; retry after it finishes");
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::milliseconds(30100));
  // The bootstrap's own command gives up the same way, before any change.
  auto [install, waited] = on_manual_clock<Outcome>(clock_, [&] {
    return run_bootstrap(std::vector<std::string>{"--install"}, images(), clock_);
  });
  EXPECT_EQ(install ? "ok" : install.error(),
            "another helper maintenance operation is still running; retry after it finishes");
  EXPECT_FALSE(std::filesystem::exists(folder_));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // waitpid has already reaped the holder, so its death is certain here and the lock must come
  // over with no wait on the clock.
  EXPECT_EQ(acquire_text(&took), "held");
  EXPECT_EQ(took, std::chrono::milliseconds(0));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(MaintenanceLockTest, RefusesAMutexOthersMayUse) {
  // Someone made the mutex first with a descriptor of their own.
  const auto folder = *platform::sim::system_dir() / "mutexes";
  std::filesystem::create_directories(folder);
  const auto file = folder / "Global_TorvexdInputMaintenance";
  std::ofstream(file).close();
  // The three bad descriptors break one rule apiece and keep the others: here the extra entry for
  // Users (BU), then the missing P flag, then an ordinary user as owner.
  protect(file, "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x1;;;BU)");
  EXPECT_EQ(acquire_text(), "DACL grants an untrusted write, delete, or security-control right");
  protect(file, "O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_EQ(acquire_text(), "DACL is not protected against inheritance");
  protect(file, "O:S-1-5-21-9-9-9-1002G:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_EQ(acquire_text(), "owner is not Administrators, SYSTEM, or TrustedInstaller");
  protect(file, std::string(persistent::kMaintenanceMutexSddl));
  EXPECT_EQ(acquire_text(), "held");
  platform::sim::elevation::set_elevated(false);
  EXPECT_EQ(acquire_text(),
            "administrator approval is required to change persistent authorization");
}

}  // namespace
}  // namespace torvex::input_host
