// The moves of the uninstall: a plain move never replaces what is there,
// and a delete put off to the restart happens only at the simulated one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/win32_files.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::fs {
namespace {

TEST(Win32Moves, AMoveKeepsAnExistingTargetAndARestartDeletesWhatWasListed) {
  test_support::ScopedTempHome home("torvex-win32-moves", false);
  sim::ScopedReset calls{sim::calls::reset};
  const auto dir = home.root();
  const char* old_state = std::getenv("TORVEX_SIM_SYSTEM_DIR");
  const std::string saved_state = old_state ? old_state : "";
  ::setenv("TORVEX_SIM_SYSTEM_DIR", (dir / "machine").c_str(), 1);
  std::filesystem::create_directory(dir / "machine");
  std::filesystem::permissions(dir / "machine", std::filesystem::perms::owner_all);
  const auto a = dir / "a.exe";
  const auto b = dir / "b.exe";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";

  EXPECT_EQ(move_file(a, b), std::unexpected(183u));
  EXPECT_TRUE(std::filesystem::exists(a));
  ASSERT_TRUE(move_file(a, dir / "c.exe"));
  EXPECT_FALSE(std::filesystem::exists(a));

  sim::calls::fail("MoveFileExW", win32::kEAccessDenied, 1);
  EXPECT_EQ(delete_at_restart(b), std::unexpected(5u));
  ASSERT_TRUE(delete_at_restart(b));
  ASSERT_TRUE(delete_at_restart(dir / "gone-already.exe"));
  EXPECT_TRUE(std::filesystem::exists(b));
  ASSERT_TRUE(sim::simulate_restart());
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_TRUE(std::filesystem::exists(dir / "c.exe"));
  // The list was emptied: a later file of that name stays.
  std::ofstream(b) << "new";
  ASSERT_TRUE(sim::simulate_restart());
  EXPECT_TRUE(std::filesystem::exists(b));
  if (old_state) {
    ::setenv("TORVEX_SIM_SYSTEM_DIR", saved_state.c_str(), 1);
  } else {
    ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
  }
}

}  // namespace
}  // namespace torvex::platform::fs
