/*
 * Checks how evidence about a window adds up to a confidence, a shown name and a verdict, and how
 * paths are compared on the way. Small builders make entries and observations,
 * score_game_candidate judges each window against a shared library, and the tables list the
 * expected score and reasons in order. Store listings come from a process-wide cache that must be
 * loaded before scoring. The path and crosshair helpers are tested directly at the end.
 */
#include "app/src/adapters/recording/game_detection/scoring.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/steam_store/store_cache.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::game_detection {
namespace {

using Reasons = std::vector<std::string>;

// For a custom game install_path is the executable itself and exe_path stays unset, so a match has
// to work from install_path.
InstalledGameEntry custom_game(std::string name, std::string exe) {
  return {.name = std::move(name), .install_path = std::move(exe), .launcher = "Custom"};
}

InstalledGameEntry steam_game(std::string name, std::string folder, std::string app_id) {
  return {.name = std::move(name),
          .install_path = std::move(folder),
          .steam_app_id = std::move(app_id),
          .launcher = "Steam"};
}

// The foreground, minimized and fullscreen flags stay false, so a plain window earns or loses
// nothing through them.
WindowObservation window(std::string title, std::string exe,
                         std::optional<std::string> path = std::nullopt) {
  return {.title = std::move(title), .exe_name = std::move(exe), .exe_path = std::move(path)};
}

// Works on its own copy, so a window can be wrapped inside a table row without changing another
// case.
WindowObservation focused(WindowObservation obs) {
  obs.foreground = true;
  return obs;
}

TEST(GameScoring, EvidenceWeightsNamesAndDetails) {
  const std::string harbor = "D:\\SteamLibrary\\steamapps\\common\\Quiet Harbor";
  const std::string ironroot = "D:\\SteamLibrary\\steamapps\\common\\Ironroot";
  // "Ironroot Custom" lies inside the Steam folder of "Ironroot", so one window matches both
  // entries. The custom entry must win the name and launcher, while the library path still counts
  // as a reason.
  const std::vector<InstalledGameEntry> library = {
      steam_game("Quiet Harbor", harbor, "4200"),
      steam_game("Ironroot", ironroot, "4100"),
      custom_game("Ironroot Custom", ironroot + "\\bin\\ironroot.exe"),
      custom_game("Foo", "C:\\Games\\Foo\\foo.exe"),
      custom_game("My Valorant", "C:\\Riot\\VALORANT-Win64-Shipping.exe"),
  };
  WindowObservation minimized_foo = window("Foo", "foo.exe", "C:\\Games\\Foo\\foo.exe");
  minimized_foo.minimized = true;
  WindowObservation harbor_full =
      focused(window("Main Window", "qh_main.exe", harbor + "\\qh_main.exe"));
  harbor_full.fullscreen_sized = true;
  // Copied after the flags are set, so the two harbor windows differ in title alone. That
  // difference decides between 49 and 89.
  WindowObservation harbor_named = harbor_full;
  harbor_named.title = "Quiet Harbor - DX12";

  // Reasons are compared as a list, so their order is part of what is tested, not just their
  // presence.
  struct Case {
    std::string label;
    WindowObservation obs;
    int confidence;
    Reasons reasons;
    std::string name;
    std::string detail;
    bool recognized;
  };
  // The weights can be read off the rows. Foreground gives 15, a custom game 80, a known process
  // or database hit 48, and a known title 35, so 48 + 35 = 83. Minimized takes 30 away (80 - 30 =
  // 50), and a helper window 90 (48 + 35 + 15 - 90 = 8). Sums are held within 0 to 100: 80 + 48 +
  // 15 = 143 shows as 100. A score of 50 is recognised and 49 is not, which is why an
  // uncorroborated library match stops at 49.
  const Case cases[] = {
      {"idle",
       window("Untitled Map", "Mapmaker.exe"),
       0,
       {},
       "Untitled Map",
       "Mapmaker.exe",
       false},
      {"idle focused",
       focused(window("Untitled Map", "Mapmaker.exe")),
       15,
       {"foreground window"},
       "Untitled Map",
       "Mapmaker.exe · active",
       false},
      {"minimized custom game",
       minimized_foo,
       50,
       {"added by you", "minimized"},
       "Foo",
       "foo.exe · Custom · 50% match",
       true},
      // By exe name alone, when the path is unknown.
      {"custom game by file name",
       window("Foo", "FOO.exe"),
       80,
       {"added by you"},
       "Foo",
       "FOO.exe · Custom · 80% match",
       true},
      {"custom game inside a steam folder",
       window("Ironroot", "ironroot.exe", ironroot + "\\bin\\ironroot.exe"),
       100,
       {"added by you", "installed game library path"},
       "Ironroot Custom",
       "ironroot.exe · Custom · 100% match",
       true},
      {"library match without corroboration",
       harbor_full,
       49,
       {"Steam library match", "installed game library path", "foreground window",
        "fullscreen/borderless-sized", "library match needs active-window corroboration"},
       "Main Window",
       "qh_main.exe · Steam · active",
       false},
      {"library match named in the title",
       harbor_named,
       89,
       {"Steam library match", "installed game library path", "foreground window",
        "fullscreen/borderless-sized"},
       "Quiet Harbor",
       "qh_main.exe · Steam · active · 89% match",
       true},
      {"known process named from the table",
       focused(window("Game", "valorant.exe")),
       63,
       {"known game process", "foreground window"},
       "VALORANT",
       "valorant.exe · active · 63% match",
       true},
      {"process needle after lower-casing",
       window("Game", "VALORANT-Win32-Test.exe"),
       48,
       {"known game process"},
       "Game",
       "VALORANT-Win32-Test.exe",
       false},
      {"cod", window("w", "cod.exe"), 48, {"known game process"}, "w", "cod.exe", false},
      {"cod4", window("w", "cod4.exe"), 48, {"known game process"}, "w", "cod4.exe", false},
      {"codex", window("w", "codex.exe"), 0, {}, "w", "codex.exe", false},
      {"plutonium client",
       window("Plutonium T6 Zombies", "plutonium-bootstrapper-win32.exe"),
       83,
       {"known game process", "known game title"},
       "Call of Duty: Black Ops II",
       "plutonium-bootstrapper-win32.exe · 83% match",
       true},
      {"launcher window",
       focused(window("Fortnite Launcher", "FortniteClient.exe")),
       8,
       {"known game process", "known game title", "foreground window",
        "helper/non-game game window"},
       "Fortnite Launcher",
       "FortniteClient.exe · active",
       false},
      {"below zero shows 0",
       window("Discord", "Discord.exe"),
       0,
       {"known non-game app"},
       "Discord",
       "Discord.exe",
       false},
      {"above 100 shows 100",
       focused(window("V", "VALORANT-Win64-Shipping.exe", "C:\\Riot\\VALORANT-Win64-Shipping.exe")),
       100,
       {"added by you", "known game process", "foreground window"},
       "My Valorant",
       "VALORANT-Win64-Shipping.exe · Custom · active · 100% match",
       true},
      // "game.exe" has two names: only the folder and file answer.
      {"database by path tail",
       focused(window("Amber", "game.exe", "E:\\Amber Vale\\game.exe")),
       63,
       {"matched game database", "foreground window"},
       "Amber Vale",
       "game.exe · active · 63% match",
       true},
      {"rainbow six alternate name",
       window("Rainbow Six", "RainbowSix.exe"),
       83,
       {"known game process", "known game title"},
       "Rainbow Six Siege",
       "RainbowSix.exe · 83% match",
       true},
      {"crosshair utility",
       focused(window("Crosshair X", "CrosshairX.exe")),
       0,
       {"foreground window", "known non-game utility"},
       "Crosshair X",
       "CrosshairX.exe · active",
       false},
  };
  // The same library is used for every row, so rows without a library or custom reason also show
  // that none of its games matches by mistake. Below the recognised level the window title is
  // shown as the name and the detail has no percentage.
  for (const Case& c : cases) {
    const GameScore score = score_game_candidate(c.obs, library);
    EXPECT_EQ(score.confidence, c.confidence) << c.label;
    EXPECT_EQ(score.reasons, c.reasons) << c.label;
    EXPECT_EQ(score.name, c.name) << c.label;
    EXPECT_EQ(score.detail, c.detail) << c.label;
    EXPECT_EQ(score.recognized, c.recognized) << c.label;
    // hidden must be the exact opposite of recognized, so a window that is not recognised is never
    // shown.
    EXPECT_EQ(score.hidden, !c.recognized) << c.label;
  }
}

TEST(GameScoring, StoreListingFlagsNonGames) {
  const test_support::ScopedTempHome home("torvex-scoring", true);
  const auto cache = home.root() / "steam-store.json";
  // Only the first row may flag a game. The second is also "dlc", but its check did not succeed
  // (ok is false), and a demo still counts as a game. The stream closes at the end of this
  // statement, so the file is complete before it is loaded.
  std::ofstream(cache) << R"({"4300":{"kind":"dlc","header_image":null,"checked_at":1,"ok":true},)"
                          R"("4301":{"kind":"dlc","checked_at":1,"ok":false},)"
                          R"("4302":{"kind":"demo","checked_at":1,"ok":true}})";
  steam_store::load_steam_store_cache(cache);

  // The Steam entries are tied to the cache rows by app id, and the Epic ones are judged by their
  // categories. "Engines" flags the kit even though "games" is listed beside it.
  const std::vector<InstalledGameEntry> library = {
      steam_game("Harbor Soundtrack", "D:\\Lib\\Harbor Soundtrack", "4300"),
      steam_game("Harbor Beta", "D:\\Lib\\Harbor Beta", "4301"),
      steam_game("Harbor Demo", "D:\\Lib\\Harbor Demo", "4302"),
      {.name = "Engine Kit",
       .install_path = "E:\\Epic\\Kit",
       .categories = {"Engines", "games"},
       .launcher = "Epic"},
      {.name = "Epic Quest",
       .install_path = "E:\\Epic\\Quest",
       .categories = {"games"},
       .launcher = "Epic"},
  };
  struct Case {
    std::string path;
    bool flagged;
  };
  const Case cases[] = {{"D:\\Lib\\Harbor Soundtrack\\harbor.exe", true},
                        {"D:\\Lib\\Harbor Beta\\harbor.exe", false},
                        {"D:\\Lib\\Harbor Demo\\harbor.exe", false},
                        {"E:\\Epic\\Kit\\kit.exe", true},
                        {"E:\\Epic\\Quest\\quest.exe", false}};
  for (const Case& c : cases) {
    const GameScore score = score_game_candidate(window("Harbor", "harbor.exe", c.path), library);
    // Looks for the reason alone and ignores the score, so a change of weights does not break this
    // test.
    const bool flagged =
        std::ranges::find(score.reasons, "not a game in its store listing") != score.reasons.end();
    EXPECT_EQ(flagged, c.flagged) << c.path;
  }
  // The cache outlives the test, so it is loaded again from a path with no file, in place of the
  // rows used here.
  steam_store::load_steam_store_cache(home.root() / "absent.json");
}

TEST(GamePaths, NormalizeAndWithin) {
  struct NormCase {
    std::string_view in;
    std::string_view out;
  };
  // The work is purely on text: empty and "." components vanish, but ".." stays, so
  // "C:\Games\..\Foo" does not become "c:\foo". Forward slashes count as separators, and the two
  // leading backslashes of a network path are kept.
  const NormCase norms[] = {{"C:\\Games\\\\Foo\\.\\Bar\\", "c:\\games\\foo\\bar"},
                            {"C:/Games/Foo", "c:\\games\\foo"},
                            {"C:\\", "c:"},
                            {"C:\\Games\\..\\Foo", "c:\\games\\..\\foo"},
                            {"\\\\Server\\Share\\x", "\\\\server\\share\\x"}};
  for (const NormCase& c : norms) {
    EXPECT_EQ(normalize_match_path(c.in), c.out) << c.in;
  }
  struct WithinCase {
    std::string_view path;
    std::string_view folder;
    bool within;
  };
  // The folder must end at a component boundary, so "FooBar" is not inside "Foo" although the text
  // begins the same. The first row passes mixed slashes, mixed case and a trailing separator, so
  // differences in spelling must not matter here either.
  const WithinCase withins[] = {{"C:\\Games\\Foo\\a.exe", "c:/games/foo/", true},
                                {"C:\\Games\\Foo", "C:\\Games\\Foo", true},
                                {"C:\\Games\\FooBar\\a.exe", "C:\\Games\\Foo", false},
                                {"C:\\Games", "C:\\Games\\Foo", false}};
  for (const WithinCase& c : withins) {
    EXPECT_EQ(path_is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
  // The entry name or the database name is enough alone, and case and the underscore make no
  // difference. The last check shows that text is not joined across fields: "cross" in the exe and
  // "hair" in the title do not add up, and "Crosshairs" as an entry name does not match either.
  EXPECT_TRUE(is_crosshair_overlay_tool("", "", "HUDSight Pro", std::nullopt));
  EXPECT_TRUE(is_crosshair_overlay_tool("x.exe", "", std::nullopt, "Crosshair_X"));
  EXPECT_FALSE(is_crosshair_overlay_tool("cross.exe", "hair", "Crosshairs", std::nullopt));
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
