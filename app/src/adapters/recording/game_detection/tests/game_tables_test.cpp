#include "app/src/adapters/recording/game_detection/game_tables.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace torvex::adapters::recording::game_detection {
namespace {

using Lookup = std::optional<std::string_view>;

TEST(GameTables, EmbeddedDatabaseAnswersByExeAndByPath) {
  struct Case {
    std::string_view key;
    Lookup by_exe;
    Lookup by_path;
  };
  const Case cases[] = {
      // One final piece under two folders with two names: only the path map.
      {"game.exe", std::nullopt, std::nullopt},
      {"amber vale/game.exe", std::nullopt, "Amber Vale"},
      {"copper hollow/game.exe", std::nullopt, "Copper Hollow"},
      // A repeated key keeps the later row and, having two names, no exe entry.
      {"starfall/starfall.exe", std::nullopt, "Starfall Odyssey Deluxe"},
      {"starfall.exe", std::nullopt, std::nullopt},
      // A bare key is its own final piece.
      {"tidecaller.exe", "Tidecaller", "Tidecaller"},
      {"valorant.exe", "VALORANT", "VALORANT"},
      {"riftclient.exe", "Rift Wardens", std::nullopt},
      {">rift/riftclient.exe", std::nullopt, "Rift Wardens"},
      {"lanternwood/bin/win64/lanternwood.exe", std::nullopt, "Lanternwood"},
      // Lookups are exact: callers lower-case first.
      {"VALORANT.EXE", std::nullopt, std::nullopt},
      {"Amber Vale/game.exe", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(game_database_by_exe(c.key), c.by_exe) << c.key;
    EXPECT_EQ(game_database_by_path(c.key), c.by_path) << c.key;
  }
}

TEST(GameTables, RowsWithoutKeyNameOrTabAreSkipped) {
  const GameDatabase db = build_game_database(
      "no tab here\n\tnameless key\nempty.exe\t\na/b.exe\tB\nc/b.exe\tB\nlast.exe\tLast");
  EXPECT_EQ(db.by_path.size(), 3U);
  EXPECT_EQ(db.by_exe.at("b.exe"), "B");         // one name under two folders stays
  EXPECT_EQ(db.by_path.at("last.exe"), "Last");  // no final line feed
}

TEST(GameTables, ArtTableSplitsIntoThreePieces) {
  EXPECT_EQ(detectable_art_lookup("howtofish"),
            Lookup("998877665544332211\t00112233445566778899aabbccddeeff"));
  EXPECT_EQ(detectable_art_lookup("HowToFish"), std::nullopt);

  const DetectableArtTable table =
      build_detectable_art_table("abcd\t1\th\r\nshort\t1\n\tx\ty\nrest\t2\th\tmore\nnoid\t\th\n");
  EXPECT_EQ(table.by_slug.size(), 2U);
  EXPECT_EQ(table.by_slug.at("abcd"), "1\th");
  EXPECT_EQ(table.by_slug.at("rest"), "2\th\tmore");
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
