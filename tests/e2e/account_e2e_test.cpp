// The stored session over the bridge: a private keyring that another tool
// seeded, an empty one, and a bus with no keyring at all.

#include <gtest/gtest.h>

#include <string>

#include "app/src/bridge/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/private_keyring.h"

namespace torvex::e2e {
namespace {

// Asks the running program whether a session is stored and compares the answer with the state of
// the keyring. ask() needs the port and token that wait_for_bridge() returns. One test changes the
// keyring while the program runs and then searches for the token; the other starts without a
// keyring.
constexpr std::string_view kSeededToken = "rt_seeded_by_secret_tool_4711";
constexpr std::string_view kEntryTarget = "refresh_token.app.torvexd.desktop";

bridge::testing::HttpResponse ask(const BridgeInfo& info) {
  return bridge::testing::ipc(info.port, info.token, "auth_has_stored_session", "{}");
}

TEST(AccountE2e, StoredSessionFollowsThePrivateKeyring) {
  TempHome home;
  test_support::PrivateKeyring keyring(home.root());
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  auto env = keyring.environment();
  Desktop desktop(home, {env.begin(), env.end()});
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();

  auto empty = ask(*info);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "false");
  // Seeded after the program has answered false, so the later true shows that it looks at the
  // keyring again.
  auto seeding = keyring.seed(kSeededToken, kEntryTarget);
  ASSERT_EQ(seeding.exit_code, 0) << seeding.output;
  auto seeded = ask(*info);
  EXPECT_EQ(seeded.status, 200);
  EXPECT_EQ(seeded.body, "true");

  desktop.signal(SIGTERM);
  desktop.wait();
  EXPECT_EQ(desktop.output().find(kSeededToken), std::string::npos);
  // No file is skipped, so the keyring's own files must not hold the token as plain text either.
  for (const auto& f : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!f.is_regular_file()) continue;
    EXPECT_EQ(read_file(f.path()).find(kSeededToken), std::string::npos) << f.path();
  }
}

TEST(AccountE2e, NoKeyringOnTheBus) {
  TempHome home;
  Desktop desktop(home);  // the dead bus of the defaults
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();
  auto answer = ask(*info);
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with("keychain unavailable: ")) << answer.body;
  // A reason must follow the prefix; its wording is left open.
  EXPECT_GT(answer.body.size(), std::string_view("keychain unavailable: ").size());
}

}  // namespace
}  // namespace torvex::e2e
