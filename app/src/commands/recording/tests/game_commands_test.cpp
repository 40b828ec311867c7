// list_installed_games through the dispatcher: the custom games of the
// settings file in a temporary home, as sorted records.

#include "app/src/commands/recording/game_commands.h"

#include <gtest/gtest.h>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/app/app_handle.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/json/value.h"

namespace torvex::commands::recording {
namespace {

class GameCommandsTest : public library_testing::TempHome {
 protected:
  dispatch::Outcome call(std::string_view name) {
    dispatch::CommandTable table;
    register_game_commands(table);
    dispatch::Outcome out{false, "<no reply>"};
    dispatch::Request req{std::string(name),
                          *json::parse("{}"),
                          {},
                          dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
    platform::shell::ManagedState states;
    app::AppHandle handle{states};
    dispatch::Context ctx{&handle, &states};
    const dispatch::Spawn inline_spawn = [](std::function<void()> task) { task(); };
    EXPECT_TRUE(dispatch::dispatch_command(table, ctx, inline_spawn, std::move(req)));
    return out;
  }
};

TEST_F(GameCommandsTest, ListsTheCustomGamesSortedWithoutBlankPaths) {
  auto config = settings::defaults();
  config.custom_games = {
      {"zeta", "C:\\Games\\Zeta.exe"}, {"Blank", "   "}, {"Alpha", "D:\\Alpha\\ALPHA.EXE"}};
  ASSERT_TRUE(settings::save(config));

  auto out = call("list_installed_games");
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_EQ(out.body,
            R"([{"id":"custom://d:\\alpha\\alpha.exe","name":"Alpha","launcher":"Custom",)"
            R"("installPath":"D:\\Alpha\\ALPHA.EXE","steamAppId":null,"iconDataUrl":null,)"
            R"("kind":"game","artUrl":null},)"
            R"({"id":"custom://c:\\games\\zeta.exe","name":"zeta","launcher":"Custom",)"
            R"("installPath":"C:\\Games\\Zeta.exe","steamAppId":null,"iconDataUrl":null,)"
            R"("kind":"game","artUrl":null}])");
}

TEST_F(GameCommandsTest, NoSettingsFileAnswersAnEmptyList) {
  auto out = call("list_installed_games");
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_EQ(out.body, "[]");
}

}  // namespace
}  // namespace torvex::commands::recording
