// The system commands through the dispatcher: argument keys and answers.
#include "app/src/commands/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"
#include "platform/opener/sim.h"
#include "platform/sim/fs.h"
#include "tests/support/regex.h"

namespace torvex::commands {
namespace {

// Each test gets its own command table, filled by the constructor, and app state, so commands run
// through the real dispatcher without a window.
class SystemCommandsTest : public settings::testing::TempHome {
 protected:
  SystemCommandsTest() : handle(states) { register_system_commands(table); }

  // Parses args without a check, so they must be valid JSON. The reply hook writes into the local
  // out by reference, so this suits only commands that answer before dispatch_command returns;
  // without an answer the body stays "<no reply>".
  dispatch::Outcome call(std::string_view name, std::string_view args) {
    dispatch::Outcome out{false, "<no reply>"};
    dispatch::Request req{std::string(name),
                          *json::parse(args),
                          {},
                          dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
    dispatch::Context ctx{&handle, &states};
    EXPECT_TRUE(dispatch::dispatch_command(table, ctx, {}, std::move(req)));
    return out;
  }

  // Declared before handle, which is constructed from it.
  platform::shell::ManagedState states;
  app::AppHandle handle;
  dispatch::CommandTable table;
  platform::sim::ScopedReset sim{platform::sim::opener::reset};
};

TEST_F(SystemCommandsTest, AnswersAndErrors) {
  const auto usage = call("disk_usage", "{}");
  ASSERT_TRUE(usage.ok) << usage.body;
  auto value = json::parse(usage.body);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->find("totalBytes") && value->find("freeBytes") && value->find("usedBytes"))
      << usage.body;
  {
    // The inner block confines the simulated volume failure to this one call.
    platform::sim::ScopedReset fs_sim{platform::sim::fs::reset};
    platform::sim::fs::fail_at(platform::sim::fs::Point::VolumeQuery, EACCES);
    const auto refused = call("disk_usage", "{}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(::torvex::test_support::regex_match(
        refused.body, std::string(R"(GetDiskFreeSpaceExW failed: .+ \(0x[0-9A-F]{8}\))")))
        << refused.body;
  }

  EXPECT_EQ(call("open_external_url", R"({"url":"mailto:a@b.c"})").body,
            "refusing to open non-http(s) url: mailto:a@b.c");
  const auto opened = call("open_external_url", R"({"url":"https://example.com"})");
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.body, "null");
  // The count is one after two calls, which shows that the refused mailto address never reached
  // the opener.
  EXPECT_EQ(platform::sim::opener::requests().size(), 1u);

  const auto missing = call("reveal_in_folder", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.body.find("invalid args `path` for command `reveal_in_folder`"),
            std::string::npos)
      << missing.body;

  // The capture has to exist before the call whose event it looks up.
  log::Capture cap;
  const auto logged = call("log_frontend", R"({"level":"WARN","message":"from the page"})");
  EXPECT_TRUE(logged.ok);
  const auto events = cap.find("from the page");
  ASSERT_EQ(events.size(), 1u);
  // The page sent "WARN" in capitals, and the event is expected at Info, not at a warning level.
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "webview");
}

}  // namespace
}  // namespace torvex::commands
