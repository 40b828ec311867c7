/*
 * Checks two parts of the start-up in the temporary home of the settings fixture: the choice of
 * the logs folder as known folders fail one after the other, and a setup run whose simulated
 * failure comes after its other steps.
 */
#include "app/src/setup/setup.h"

#include <gtest/gtest.h>

#include "app/src/settings/tests/temp_home.h"
#include "platform/shell/fail_points.h"
#include "platform/sim/known_folders.h"

namespace torvex::setup {
namespace {

class SetupTest : public settings::testing::TempHome {};

TEST_F(SetupTest, LogsFolderFallsBackToRoamingThenNone) {
  EXPECT_EQ(resolve_logs_dir(), root_ / "data" / "app.torvexd.desktop" / "logs");
  platform::sim::known_folders::fail_local(true);
  EXPECT_EQ(resolve_logs_dir(), root_ / "config" / "app.torvexd.desktop" / "logs");
  // The first fault is still on, so now neither folder resolves.
  platform::sim::known_folders::fail_roaming(true);
  EXPECT_EQ(resolve_logs_dir(), std::nullopt);
}

TEST_F(SetupTest, SimulatedFailureFailsTheSetupAndLeavesTheSettingsAlone) {
  // The fixture resets only the file-system and known-folder simulators, so the shell's fail
  // points need a guard here.
  platform::sim::ScopedReset reset{platform::shell::reset_fail_points};
  platform::shell::set_fail(platform::shell::FailPoint::Setup, true);
  // With no states registered, setup_app finds no hotkey state and skips the hotkeys, the input
  // host and the background threads that depend on it.
  platform::shell::ManagedState states;
  app::AppHandle app(states);
  auto done = setup_app(app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "simulated setup failure");
  // Loading never writes: a missing file stays missing.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace torvex::setup
