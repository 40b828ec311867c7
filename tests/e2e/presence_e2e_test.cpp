// Discord rich presence through the whole program: presence_e2e.sh starts
// the built torvex_desktop headless beside the fake Discord peer.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/e2e_script.h"

namespace torvex::e2e {
namespace {

TEST(PresenceEndToEnd, Road) {
  test_support::run_e2e_script(
      std::string(TORVEX_SOURCE_DIR) + "/tests/e2e/presence_e2e.sh", "road",
      {TORVEX_DESKTOP_BIN, TORVEX_SOURCE_DIR, TORVEX_FAKE_DISCORD_IPC_BIN});
}

}  // namespace
}  // namespace torvex::e2e
