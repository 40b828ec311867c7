/*
 * Checks how found games become the finished list: the id built from launcher and path, the kind,
 * and the sort order. One mixed input goes through finish_installed_games, and the result is
 * compared row by row with a table in the expected order.
 */
#include "app/src/adapters/recording/game_detection/game_entries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvex::adapters::recording::game_detection {
namespace {

using Kind = records::InstalledGameKind;

TEST(GameEntries, IdsKindsAndOrder) {
  // The rows cover the choice of kind. "Plugins" beside "games" gives Other, "games" alone gives
  // Game, and no categories gives Unknown. A crosshair name makes a Steam entry Other, yet
  // HudSight stays Game because the user added it.
  const std::vector<InstalledGameEntry> entries = {
      {.name = "b", .install_path = "C:\\B\\", .launcher = "Steam"},
      {.name = "Same", .install_path = "D:\\Lib\\Same", .steam_app_id = "7", .launcher = "Steam"},
      {.name = "Same",
       .install_path = "E:\\Epic\\Same",
       .categories = {"Plugins", "games"},
       .launcher = "Epic"},
      {.name = "A", .install_path = "E:\\Epic\\A", .categories = {"games"}, .launcher = "Epic"},
      {.name = "a", .install_path = "E:\\Epic\\a2", .launcher = "Epic"},
      {.name = "HudSight",
       .install_path = "C:\\H\\h.exe",
       .exe_path = "C:\\H\\h.exe",
       .launcher = "Custom"},
      {.name = "Custom Crosshair", .install_path = "D:\\Lib\\CC", .launcher = "Steam"},
  };
  struct Want {
    std::string id;
    std::string name;
    Kind kind;
  };
  // Folded names first, then launcher ("Epic" < "Steam"), stable otherwise.
  const std::vector<Want> want = {
      {"epic://e:\\epic\\a", "A", Kind::Game},
      {"epic://e:\\epic\\a2", "a", Kind::Unknown},
      {"steam://c:\\b", "b", Kind::Unknown},
      {"steam://d:\\lib\\cc", "Custom Crosshair", Kind::Other},
      {"custom://c:\\h\\h.exe", "HudSight", Kind::Game},
      {"epic://e:\\epic\\same", "Same", Kind::Other},
      {"steam://d:\\lib\\same", "Same", Kind::Unknown},
  };
  const auto games = finish_installed_games(entries);
  // Stops the test on a wrong count, since the loop and the check of row 6 index into games.
  ASSERT_EQ(games.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(games[i].id, want[i].id) << i;
    EXPECT_EQ(games[i].name, want[i].name) << i;
    EXPECT_EQ(games[i].kind, want[i].kind) << i;
    EXPECT_EQ(games[i].icon_data_url, std::nullopt) << i;
    EXPECT_EQ(games[i].art_url, std::nullopt) << i;
  }
  EXPECT_EQ(games[6].steam_app_id, "7");
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
