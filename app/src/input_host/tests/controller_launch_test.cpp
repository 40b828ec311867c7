// The controller's generation and shutdown rules, the elevated launch's
// pending flag and texts, and the commands' first steps, with scripted
// machine calls and the test's clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/src/commands/recording/needs_admin.h"
#include "app/src/input_host/tests/input_host_fixture.h"

namespace torvex::input_host::testing {
namespace {

// These tests drive the controller and the elevated launch directly, with scripted prompt, wait
// and exit results. The controller tests take a generation number, make it stale by starting
// another or shutting down, and check that late calls carrying it are refused or ignored. The
// launch tests follow the pending flag, which outlasts a launch whose helper may still be running
// and blocks the next one until it clears.
class InputHostController : public InputHostTest {};

TEST_F(InputHostController, StaleWorkIsIgnored) {
  std::uint64_t generation = 0;
  auto peer = ready_session(generation);
  // Counted beforehand because reaching ready may already have sent status events; only an
  // unchanged count shows that the stale error sent none.
  const auto sent_before = sent_named("torvex://input-host-status").size();

  // An error of an older generation changes nothing and says nothing.
  control().set_session_error(generation - 1, "old news");
  EXPECT_EQ(control().with_state([](ControllerState& s) { return s.last_error; }), std::nullopt);
  EXPECT_EQ(sent_named("torvex://input-host-status").size(), sent_before);

  // Once cancelled, the session may still report its end but not come back.
  control().begin_generation(true);
  EXPECT_FALSE(control().set_session_active(generation, true));
  // The cancelled session may still report inactive, and that report has to clear the shared flag
  // checked below.
  EXPECT_TRUE(control().set_session_active(generation, false));
  EXPECT_FALSE(commands::recording::elevated_session_active().load());
}

TEST_F(InputHostController, ShutdownRefusesEverythingLater) {
  const auto generation = control().begin_generation(false);
  control().shutdown();
  EXPECT_EQ(control().check_request_allowed().error(), "Torvexd is shutting down");
  // This generation was current until shutdown, so the refusal comes from the shutdown and not
  // from a newer generation.
  EXPECT_EQ(control().ensure_current(generation).error(),
            "input helper request was canceled or superseded");
  control().set_session_error(generation, "late");
  EXPECT_EQ(control().with_state([](ControllerState& s) { return s.last_error; }), std::nullopt);
  // No peer connects in this test; the start has to fail by itself with the cancellation text.
  auto result = run(start_session_and_wait_ready(app_, generation));
  EXPECT_EQ(result.error(), "input session was canceled or superseded");
}

TEST_F(InputHostController, RequestChecksInOrder) {
  machine_.elevated_desktop = true;
  EXPECT_EQ(control().check_request_allowed().error(),
            "restart Torvexd normally before using admin-game hotkey support; only the collector "
            "should be elevated");
  // The desktop still counts as elevated here, so getting the pending text shows that the pending
  // launch is checked first.
  control().install_pending()->store(true);
  EXPECT_EQ(control().check_request_allowed().error(),
            "helper installation is still pending; finish or cancel its administrator prompt "
            "first");
  control().install_pending()->store(false);
}

class ElevatedLaunch : public InputHostTest {
 protected:
  bool pending() { return control().install_pending()->load(); }
};

TEST_F(ElevatedLaunch, OutcomesAndThePendingFlag) {
  // An empty prompt_error or wait_error means that step succeeds, and an empty want means the
  // launch as a whole must succeed.
  struct Case {
    const char* name;
    std::optional<std::string> prompt_error;
    std::optional<std::string> wait_error;
    std::uint32_t exit = 0;
    std::optional<std::string> want;
    bool pending_after = false;
  };
  const Case cases[] = {
      {"success", {}, {}, 0, {}, false},
      {"exit 2", {}, {}, 2, "protected helper installation failed (exit 2)", false},
      {"declined",
       "administrator approval was canceled, blocked, or failed: The operation was canceled by "
       "the user. (0x800704C7)",
       {},
       0,
       "administrator approval was canceled, blocked, or failed: The operation was canceled by "
       "the user. (0x800704C7)",
       false},
      // A helper past its 120 s keeps the flag: no second prompt this run.
      {"helper outlives its deadline",
       {},
       "helper process did not exit before its shutdown deadline",
       0,
       "helper process did not exit before its shutdown deadline",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is limited to this block, so it is free again when the launch below calls the
      // scripted machine.
      std::lock_guard lock(machine_.mutex);
      machine_.prompt_error = c.prompt_error;
      machine_.helper_wait_error = c.wait_error;
      machine_.helper_exit = c.exit;
    }
    // The flag has to be lowered for each case, since a launch is refused while it is set and the
    // last case leaves it set.
    control().install_pending()->store(false);
    auto result = run(
        run_elevated_helper(app_, "/res/torvex-input-bootstrap.exe", "--install", "installation"));
    if (c.want) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.want);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    // Exit 2 clears the flag because the helper has ended; a failed wait keeps it because the
    // helper may still be running.
    EXPECT_EQ(pending(), c.pending_after);
  }
}

TEST_F(ElevatedLaunch, UnansweredPromptStaysPendingUntilTheHelperEnds) {
  machine_.prompt_gate.close();
  // Spawned and not run to its end, because the closed gate would otherwise block the test thread.
  auto first =
      spawn(run_elevated_helper(app_, "/res/torvex-input-bootstrap.exe",
                                "--enable --owner-pid 1 --owner-start 2", "authorization"));
  ASSERT_TRUE(machine_.prompt_gate.wait_blocked());
  // Moves the clock only once the launch has armed its deadline; moved earlier, the deadline would
  // be counted from the later time and not be reached.
  advance_when_armed(1, std::chrono::seconds(125));
  ASSERT_TRUE(settles(first));
  EXPECT_EQ(first.get().error(),
            "administrator authorization is still pending; finish its prompt before retrying");
  EXPECT_TRUE(pending());

  auto second = run(
      run_elevated_helper(app_, "/res/torvex-input-bootstrap.exe", "--install", "installation"));
  // The text names the second request's own action, installation, although the launch still
  // pending is an authorization.
  EXPECT_EQ(second.error(), "helper installation is already pending");

  // The late approval: the helper runs and its exit clears the flag.
  machine_.prompt_gate.open();
  // Polled because the first caller already has its answer, and the flag falls later on another
  // task.
  ASSERT_TRUE(eventually([&] { return !pending(); }));
  // A further launch succeeds, which shows that the late exit released the flag completely.
  EXPECT_TRUE(run(
      run_elevated_helper(app_, "/res/torvex-input-bootstrap.exe", "--install", "installation")));
}

TEST_F(ElevatedLaunch, ShippedHelperLookup) {
  const auto folder = home_->root() / "resources";
  // Creates the parent folder as well, which the file written next needs.
  std::filesystem::create_directories(folder / "torvex-input-host.exe");
  std::ofstream(folder / "torvex-input-bootstrap.exe") << "bootstrap";
  ::setenv("TORVEX_RESOURCE_DIR", folder.c_str(), 1);
  EXPECT_EQ(shipped_helper_path("torvex-input-bootstrap.exe").value(),
            folder / "torvex-input-bootstrap.exe");
  EXPECT_EQ(shipped_helper_path("torvex-input-host.exe").error(),
            "bundled helper component is missing: torvex-input-host.exe")
      << "a folder is not a program";
  // A name that is absent altogether gets the same text as the folder above.
  EXPECT_EQ(shipped_helper_path("torvex-input-maintenance.exe").error(),
            "bundled helper component is missing: torvex-input-maintenance.exe");
  ::unsetenv("TORVEX_RESOURCE_DIR");
}

}  // namespace
}  // namespace torvex::input_host::testing
