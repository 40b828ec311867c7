// The installed-games commands: the custom games of the settings file in a
// temporary home, files below simulated drives, as sorted records.

#include "app/src/commands/recording/game_commands.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/settings/apply.h"
#include "app/src/steam_store/store_cache.h"
#include "platform/win32/window_sim.h"

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/app/app_handle.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/settings_file.h"
#include "core/src/json/value.h"

namespace torvex::commands::recording {
namespace {

// Gives each test a temporary home and a simulated drive tree below it. Tests either call the
// functions directly or go through `call`, which also covers registration, argument extraction and
// the JSON reply.
class GameCommandsTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::setenv("TORVEX_SIM_DRIVES", (root() / "drives").c_str(), 1);
    // Values inherited from the environment of the test run would otherwise carry over into the
    // simulated machine.
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "PROGRAMDATA"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // The custom rules live in the index, outside the temporary home, so deleting the home would
    // not remove them. An empty config clears them for the next test.
    refresh_custom_games(records::AppConfig{});
    ::unsetenv("TORVEX_SIM_DRIVES");
    TempHome::TearDown();
  }

  // The folder that stands for C:, so "C:\Games\Foo\foo.exe" is the file
  // drives/c/Games/Foo/foo.exe below the root.
  std::filesystem::path drive_c() const { return root() / "drives" / "c"; }
  std::string settings_bytes() const { return read_file(*settings::settings_path()); }

  // Sends one command through a fresh table and returns its outcome. The spawn runs tasks inline,
  // so the reply has normally arrived before `out` is returned; "<no reply>" in a failure message
  // means that no reply was sent.
  dispatch::Outcome call(std::string_view name, std::string_view args = "{}") {
    dispatch::CommandTable table;
    register_game_commands(table);
    dispatch::Outcome out{false, "<no reply>"};
    dispatch::Request req{std::string(name),
                          *json::parse(args),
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

// Alpha is stored last but listed first, and the entry with the blank path is missing. Ids hold
// the lower-cased path, while name and installPath keep their stored spelling.
TEST_F(GameCommandsTest, ListsTheCustomGamesSortedWithoutBlankPaths) {
  auto config = settings::defaults();
  config.custom_games = {
      {"zeta", "C:\\Games\\Zeta.exe"}, {"Blank", "   "}, {"Alpha", "D:\\Alpha\\ALPHA.EXE"}};
  ASSERT_TRUE(settings::save(config));
  refresh_custom_games(settings::load());  // as the start-up does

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

// The argument has a space on either side of the path. Neither the settings file nor the reply may
// contain them, and the name is the file name without its extension.
TEST_F(GameCommandsTest, AddStoresTheTrimmedPathAndAnswersTheGame) {
  write_file(drive_c() / "Games/Foo/foo.exe", "MZ");
  auto out = call("add_custom_game", R"({"path":" C:\\Games\\Foo\\foo.exe "})");
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_EQ(settings::load().custom_games,
            (std::vector<records::CustomGame>{{"foo", "C:\\Games\\Foo\\foo.exe"}}));
  EXPECT_EQ(out.body,
            R"([{"id":"custom://c:\\games\\foo\\foo.exe","name":"foo","launcher":"Custom",)"
            R"("installPath":"C:\\Games\\Foo\\foo.exe","steamAppId":null,"iconDataUrl":null,)"
            R"("kind":"game","artUrl":null}])");

  // The same path in another case: listed, nothing saved. (Simulated drives
  // fold no case, so that spelling exists as a file of its own.)
  write_file(drive_c() / "GAMES/foo/FOO.EXE", "MZ");
  // Comparing the file's bytes shows more than comparing the list: no other setting may change
  // either.
  const std::string before = settings_bytes();
  auto again = add_custom_game("c:\\GAMES\\foo\\FOO.EXE");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1U);
  EXPECT_EQ(settings_bytes(), before);
}

// The stem of "   .exe" is three spaces, which is blank, so the name falls back to "Custom game".
// In ".exe" the leading dot starts no extension, so the whole file name is the stem. The path with
// forward slashes is stored as it was given.
TEST_F(GameCommandsTest, AddNamesFromTheStemAndRejectsWhatIsNoFile) {
  write_file(drive_c() / "G/   .exe", "");
  write_file(drive_c() / "G/.exe", "");
  std::filesystem::create_directories(drive_c() / "G/Folder.exe");
  ASSERT_TRUE(add_custom_game("C:\\G\\   .exe"));
  ASSERT_TRUE(add_custom_game("C:/G/.exe"));
  EXPECT_EQ(
      settings::load().custom_games,
      (std::vector<records::CustomGame>{{"Custom game", "C:\\G\\   .exe"}, {".exe", "C:/G/.exe"}}));
  struct Case {
    std::string_view path;
    std::string_view error;
  };
  // A folder is refused like a missing file even though its name ends in .exe. A path of nothing
  // but whitespace counts as no selection.
  const Case cases[] = {{"C:\\G\\Folder.exe", "That file could not be found."},
                        {"C:\\G\\missing.exe", "That file could not be found."},
                        {" \t ", "No file selected."}};
  for (const Case& c : cases) {
    EXPECT_EQ(add_custom_game(c.path), std::unexpected(std::string(c.error))) << c.path;
  }
}

// The path to remove differs from the stored one in case and has outer spaces, yet it matches. An
// unknown path is no error: it answers the current list and leaves the file as it was.
TEST_F(GameCommandsTest, RemoveIgnoresAsciiCaseAndUnknownPathsChangeNothing) {
  write_file(drive_c() / "A/a.exe", "");
  write_file(drive_c() / "B/b.exe", "");
  ASSERT_TRUE(add_custom_game("C:\\A\\a.exe"));
  ASSERT_TRUE(add_custom_game("C:\\B\\b.exe"));
  const auto left = remove_custom_game(" c:\\a\\A.EXE ");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1U);
  EXPECT_EQ(left->front().name, "b");
  const std::string before = settings_bytes();
  const auto same = remove_custom_game("C:\\Nope.exe");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1U);
  EXPECT_EQ(settings_bytes(), before);
}

// The same "dlc" entry is loaded twice. With ok true the kind becomes Other; with ok false it
// stays Unknown, but the header image is used in both rounds.
TEST_F(GameCommandsTest, StoreFactsSetKindOnlyWhenOkAndArtAlways) {
  const auto cache = root() / "steam-store.json";
  records::InstalledGame game;
  game.steam_app_id = "440";
  for (const bool ok : {true, false}) {
    write_file(cache, std::string(R"({"440":{"kind":"dlc","header_image":"https://h/x.jpg",)") +
                          R"("checked_at":1,"ok":)" + (ok ? "true" : "false") + "}}");
    // Each round rewrites the file, so the cache has to be loaded again for the new entry to
    // count.
    steam_store::load_steam_store_cache(cache);
    const auto games = game_with_store_facts({game});
    EXPECT_EQ(games[0].kind,
              ok ? records::InstalledGameKind::Other : records::InstalledGameKind::Unknown);
    EXPECT_EQ(games[0].art_url, "https://h/x.jpg");
  }
  // A key twice in one entry fails the whole file.
  write_file(cache, R"({"440":{"kind":"game","kind":"dlc","checked_at":1,"ok":true}})");
  steam_store::load_steam_store_cache(cache);
  EXPECT_EQ(steam_store::steam_store_facts("440"), std::nullopt);
}

// Each thread alternates between adding a game and saving a complete config. The config it loaded
// may lack games that other threads have added since, and saving it must not drop them.
TEST_F(GameCommandsTest, AddsAndSettingsSavesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  // All files are created first, because add_custom_game refuses a path that does not exist.
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      write_file(drive_c() / fmt::format("T{}/g{}.exe", t, r), "");
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_TRUE(add_custom_game(fmt::format("C:\\T{}\\g{}.exe", t, r)));
        EXPECT_TRUE(settings::apply_app_config(settings::load()));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Each thread and round has its own path, so no add is a duplicate: 8 times 50 gives 400
  // entries.
  EXPECT_EQ(settings::load().custom_games.size(), std::size_t{kThreads * kRounds});
}

// The first window fails its rectangle query and its process cannot be opened. It must be passed
// over without turning the answer into an error, so that the second window decides.
TEST_F(GameCommandsTest, RecognizedGameRunningStopsAtTheFirstGame) {
  namespace wsim = platform::sim::win32;
  const platform::win32::Hresult fail = platform::win32::kEFail;
  const platform::win32::Rect rect{0, 0, 640, 480};
  wsim::set_windows({
      {.handle = 0x10,
       .pid = 61,
       .title = u"Broken",
       .frame = rect,
       .client = rect,
       .window_rect_failure = fail},
      {.handle = 0x20, .pid = 62, .title = u"Game", .frame = rect, .client = rect},
  });
  wsim::set_processes({{.pid = 61, .limited_open_failure = fail, .full_open_failure = fail},
                       {.pid = 62, .image_path = u"C:\\Riot\\cod4.exe"}});
  wsim::set_foreground(0x20);
  EXPECT_EQ(recognized_game_running(), true);
  // Only the focus changes here. The same window and process are no longer recognized, which shows
  // that the first answer depended on the foreground.
  wsim::set_foreground(0);
  EXPECT_EQ(recognized_game_running(), false) << "48 without focus is no game";

  // A failed enumeration must come back as an error and not as "no game is running".
  wsim::fail_enum_child_windows(fail);
  const auto failed = recognized_game_running();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("adapter failure: "))
      << failed.error().display();
  // The text has to be longer than its prefix, so the adapter error must carry some detail of the
  // cause.
  EXPECT_GT(failed.error().display().size(), std::string_view("adapter failure: ").size());
  // The simulator's state is global to the process, so the forced failure, the windows and the
  // processes are cleared for the tests that follow.
  wsim::fail_enum_child_windows(std::nullopt);
  wsim::reset_windows();
  wsim::set_processes({});
}

}  // namespace
}  // namespace torvex::commands::recording
