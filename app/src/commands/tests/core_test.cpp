/*
 * Drives the core commands through the dispatcher and compares the reply text, errors included,
 * word for word where it is fixed. The fixture registers the commands on its own table, in a
 * temporary home, and gives the app handle sinks that only record events and exit codes. Tests
 * send a name and JSON arguments and check the outcome, then where needed the flags, the managed
 * states or the settings file. The quit and busy flags belong to the process and outlast a test,
 * so the fixture clears them when it is destroyed.
 */
#include "app/src/commands/core.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/app/process_flags.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/writer.h"
#include "platform/sim/elevation.h"

namespace torvex::commands {
namespace {

namespace fs = std::filesystem;

// Every test runs in a temporary home: the settings and diagnostics
// commands read the settings file.
class CoreCommandsTest : public settings::testing::TempHome {
 protected:
  // The events object writes to emitted, which is declared before it and so is already built. Only
  // AppState is managed here; a test that needs the auth state adds it itself.
  CoreCommandsTest()
      : handle(states),
        events(events::Shell{
            [this](std::string_view e, const std::string&) { emitted.emplace_back(e); },
            [] { return true; }}) {
    register_core_commands(table);
    handle.set_events(&events);
    handle.set_exit_handler([this](int code) { exit_codes.push_back(code); });
    states.manage(app_state);
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder.
    dir = fs::temp_directory_path() / ("torvex-core-cmd-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~CoreCommandsTest() override {
    fs::remove_all(dir);
    app::quit_requested_flag().store(false);
    app::ui_busy_flag().store(false);
  }

  // Runs one command and returns its outcome. The reply writes into a local by reference, so the
  // command has to answer before dispatch_command returns; with no answer the placeholder text
  // comes back. args must be valid JSON, since the parse result is dereferenced at once.
  dispatch::Outcome call(std::string_view name, std::string_view args) {
    dispatch::Outcome out{false, "<no reply>"};
    dispatch::Request req{std::string(name),
                          *json::parse(args),
                          {},
                          dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
    dispatch::Context ctx{&handle, &states};
    // False means the command was not found and no reply will come, so the text for it is built
    // here.
    if (!dispatch::dispatch_command(table, ctx, {}, std::move(req))) {
      return {false, dispatch::not_found_text(name)};
    }
    return out;
  }

  platform::shell::ManagedState states;
  app::AppHandle handle;
  std::vector<std::string> emitted;
  events::FrontendEvents events;
  std::vector<int> exit_codes;
  std::shared_ptr<app::AppState> app_state = std::make_shared<app::AppState>();
  dispatch::CommandTable table;
  fs::path dir;
};

TEST_F(CoreCommandsTest, RepliesAndRejections) {
  std::ofstream(dir / "present.txt") << "x";
  // The link itself exists but its target does not, so missing_paths has to follow links to report
  // it.
  fs::create_symlink(dir / "gone", dir / "dangling");
  const std::string present = (dir / "present.txt").string();
  const std::string dangling = (dir / "dangling").string();
  struct Case {
    std::string name;
    std::string args;
    bool ok;
    std::string body;
  };
  // missing_paths answers in the order of the request and keeps repeats: present, /nope, dangling,
  // /nope gives /nope, dangling, /nope. A missing key, a wrong type and a null each have their own
  // message. app_upgrade_status is refused because no auth state is managed yet.
  const Case cases[] = {
      {"greet", R"({"name":"x"})", true, R"("Hello, x! The native core says hi.")"},
      {"greet", "{}", false,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"set_ui_busy", R"({"busy":1})", false,
       "invalid args `busy` for command `set_ui_busy`: invalid type: integer `1`, expected a "
       "boolean"},
      {"missing_paths", R"({"paths":[]})", true, "[]"},
      {"missing_paths", R"({"paths":[")" + present + R"(","/nope",")" + dangling + R"(","/nope"]})",
       true, R"(["/nope",")" + dangling + R"(","/nope"])"},
      {"missing_paths", "{}", false,
       "invalid args `paths` for command `missing_paths`: command missing_paths missing required "
       "key paths"},
      {"stop_mic_monitor", "{}", true, "null"},
      {"admin_is_elevated", "{}", true, "false"},
      {"save_app_config", "{}", false,
       "invalid args `config` for command `save_app_config`: command save_app_config missing "
       "required key config"},
      {"save_app_config", R"({"config":{}})", false,
       "invalid args `config` for command `save_app_config`: missing field `recording`"},
      {"save_app_config", R"({"config":null})", false,
       "invalid args `config` for command `save_app_config`: invalid type: null, expected "
       "struct AppConfig"},
      {"app_upgrade_status", "{}", false,
       "state not managed for field `state` on command `app_upgrade_status`. You must call "
       "`.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto out = call(c.name, c.args);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.body, c.body);
  }
}

TEST_F(CoreCommandsTest, UiBusyLastValueWins) {
  EXPECT_TRUE(call("set_ui_busy", R"({"busy":true})").ok);
  EXPECT_TRUE(app::ui_busy_flag().load());
  EXPECT_EQ(call("set_ui_busy", R"({"busy":false})").body, "null");
  EXPECT_FALSE(app::ui_busy_flag().load());
}

TEST_F(CoreCommandsTest, ShutdownCompleteExitsOnlyAfterQuit) {
  // Without the quit flag the call still answers null but must not reach the exit handler. Once
  // the flag is up, the same call exits with code 0.
  EXPECT_EQ(call("frontend_shutdown_complete", "{}").body, "null");
  EXPECT_TRUE(exit_codes.empty());
  app::quit_requested_flag().store(true);
  call("frontend_shutdown_complete", "{}");
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

TEST_F(CoreCommandsTest, UiReadyReplaysHeldNotices) {
  // The notice is held back, not lost: nothing is sent until ui_ready releases it, and it then
  // goes out once.
  events.emit_when_ready("torvex://clip-save-failed", json::Value::object());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(call("ui_ready", "{}").body, "null");
  EXPECT_EQ(emitted, std::vector<std::string>{"torvex://clip-save-failed"});
}

TEST_F(CoreCommandsTest, StopMicMonitorRaisesTheFlagAndEmptiesTheSlot) {
  app::MicMonitorHandle monitor;
  // The stop flag is shared by the copies of the handle, so this pointer still sees it raised
  // after the slot has been emptied.
  auto flag = monitor.stop;
  app_state->mic_monitor = monitor;
  call("stop_mic_monitor", "{}");
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(app_state->mic_monitor.has_value());
  // An empty set of states makes the command report the missing one instead of running. The
  // request is built by hand because call() passes the fixture's states.
  platform::shell::ManagedState none;
  dispatch::Outcome out;
  dispatch::Request req{"stop_mic_monitor",
                        json::Value::object(),
                        {},
                        dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
  dispatch::dispatch_command(table, dispatch::Context{&handle, &none}, {}, std::move(req));
  EXPECT_EQ(out.body,
            "state not managed for field `state` on command `stop_mic_monitor`. You must call "
            "`.manage()` before using this command");
}

TEST_F(CoreCommandsTest, UpgradeStatusReadsTheAuthState) {
  auto auth = std::make_shared<auth::AuthState>(auth::AuthOptions{});
  states.manage(auth);
  EXPECT_EQ(call("app_upgrade_status", "{}").body,
            R"({"required":false,"minimumVersion":null,"currentVersion":"0.8.0"})");
  auth->note_upgrade_required("0.9.1");
  EXPECT_EQ(call("app_upgrade_status", "{}").body,
            R"({"required":true,"minimumVersion":"0.9.1","currentVersion":"0.8.0"})");
}

TEST_F(CoreCommandsTest, AdminIsElevatedFollowsTheSimulation) {
  // Puts the simulated elevation back at the end, as the table test expects admin_is_elevated to
  // answer false.
  platform::sim::ScopedReset reset{platform::sim::elevation::reset};
  platform::sim::elevation::set_elevated(true);
  EXPECT_EQ(call("admin_is_elevated", "{}").body, "true");
}

TEST_F(CoreCommandsTest, DiagnosticsContextKeepsTheSessionAndKeyOrder) {
  auto first = call("diagnostics_context", "{}");
  ASSERT_TRUE(first.ok) << first.body;
  const char* keys[] = {"sessionId",
                        "appVersion",
                        "releaseChannel",
                        "elevated",
                        "webviewHardwareAcceleration",
                        "startMinimized",
                        "os",
                        "arch"};
  std::size_t at = 0;
  for (const char* key : keys) {
    // Each search starts where the previous key was found, so a key that comes too early is missed
    // and the order is checked along with the presence. The quotes and colon keep a value with the
    // same text from matching.
    auto found = first.body.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << first.body;
    at = found;
  }
  auto second = call("diagnostics_context", "{}");
  EXPECT_EQ(json::parse(first.body)->find("sessionId")->as_string(),
            json::parse(second.body)->find("sessionId")->as_string());
}

TEST_F(CoreCommandsTest, SaveRepairsWritesAndLoadReadsBack) {
  auto loaded = call("load_app_config", "{}");
  ASSERT_TRUE(loaded.ok) << loaded.body;
  auto config = *json::parse(loaded.body);
  // The save turns the odd width 1279 into 1280, and the reply, the file and the next load must
  // all show the repaired value.
  config["recording"]["width"] = 1279;
  json::Value args = json::Value::object();
  args["config"] = config;
  auto saved = call("save_app_config", json::write(args));
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(json::write((*json::parse(saved.body))["recording"]["width"]), "1280");
  EXPECT_EQ(json::write((*json::parse(read(file())))["recording"]["width"]), "1280");
  // Compares whole texts, so a fresh load must match the reply of the save in every field, not
  // just in the width.
  EXPECT_EQ(call("load_app_config", "{}").body, saved.body);
}

}  // namespace
}  // namespace torvex::commands
