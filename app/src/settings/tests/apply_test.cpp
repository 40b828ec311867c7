/*
 * Exercises apply_app_config through the settings file: stored custom games survive, the rest is
 * repaired, the hotkey hook runs only after a successful save, and another writer's change is not
 * lost. Outcomes are mostly read back with load() instead of being taken from the return value
 * alone. The hook outlives a single test, so the fixture resets it each time.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "app/src/settings/apply.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "app/src/settings/settings_file.h"
#include "app/src/settings/tests/temp_home.h"
#include "core/src/json/codec.h"

namespace torvex::settings {
namespace {

using records::AppConfig;
using records::CustomGame;

class ApplyAppConfig : public testing::TempHome {
 protected:
  void TearDown() override {
    // Some hooks capture test locals by reference, and those are gone once the test body returns.
    set_hotkey_reregistration(nullptr);
    TempHome::TearDown();
  }

  // The stored file with two custom games, as the custom-game commands leave it.
  void store_two_games() {
    AppConfig stored = defaults();
    stored.custom_games = {{"One", "C:\\one.exe"}, {"Two", "D:\\two.exe"}};
    ASSERT_TRUE(save(stored));
  }
};

TEST_F(ApplyAppConfig, KeepsTheStoredCustomGamesAndRepairsTheRest) {
  store_two_games();
  // What the settings screen sends: no customGames, twenty mix rows.
  auto sent = json::from_value<AppConfig>([] {
    // Going through JSON gives a document with keys missing: customGames reads as an empty list,
    // and each row carries a process name alone.
    json::Value v = *json::to_value(defaults());
    v.as_object().erase("customGames");
    json::Value::Array rows;
    for (int i = 0; i < 20; ++i) {
      json::Value row;
      row["process_name"] = "app" + std::to_string(i) + ".exe";
      rows.push_back(row);
    }
    v["recording"]["audio"]["app_mix"] = rows;
    return v;
  }());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->custom_games.empty());

  auto applied = apply_app_config(*sent);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->custom_games,
            (std::vector<CustomGame>{{"One", "C:\\one.exe"}, {"Two", "D:\\two.exe"}}));
  const auto& mix = applied->recording.audio.app_mix;
  // Sixteen of the twenty rows are kept, three voice-chat rows go in front and the last three are
  // cut, so app0 lands at 3 and app12 at 15.
  ASSERT_EQ(mix.size(), 16u);
  EXPECT_EQ(mix[0].process_name, "Discord.exe");
  EXPECT_EQ(mix[2].process_name, "TeamSpeak.exe");
  EXPECT_EQ(mix[3].process_name, "app0.exe");
  EXPECT_EQ(mix[15].process_name, "app12.exe");
  EXPECT_EQ(load(), *applied);
}

TEST_F(ApplyAppConfig, ReregistersHotkeysFromTheSavedFile) {
  AppConfig seen_by_hook;
  int calls = 0;
  set_hotkey_reregistration([&]() -> std::expected<void, std::string> {
    ++calls;
    seen_by_hook = load();
    return {};
  });
  AppConfig c = defaults();
  c.recording.hotkey_clip = " F6 ";
  auto applied = apply_app_config(c);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(calls, 1);
  // The default is F8, so a trimmed F6 shows that the hook ran after the repaired value reached
  // the file.
  EXPECT_EQ(seen_by_hook.recording.hotkey_clip, "F6");
}

TEST_F(ApplyAppConfig, RegistrationErrorIsReturnedAndTheFileStaysSaved) {
  set_hotkey_reregistration([]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("clip and toggle hotkeys must differ"));
  });
  AppConfig c = defaults();
  // F8 is also the default clip hotkey. normalize does not compare hotkeys, so only the hook
  // objects.
  c.recording.hotkey_toggle = "F8";
  auto applied = apply_app_config(c);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "clip and toggle hotkeys must differ");
  EXPECT_EQ(load().recording.hotkey_toggle, "F8");
}

TEST_F(ApplyAppConfig, SaveErrorIsReturnedWithoutRegistering) {
  int calls = 0;
  set_hotkey_reregistration([&]() -> std::expected<void, std::string> {
    ++calls;
    return {};
  });
  platform::sim::fs::fail_at(platform::sim::fs::Point::Write, ENOSPC);
  auto applied = apply_app_config(defaults());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "No space left on device");
  EXPECT_EQ(calls, 0);
}

TEST_F(ApplyAppConfig, WaitsForAnotherWriterAndKeepsItsChange) {
  store_two_games();
  std::expected<AppConfig, std::string> applied;
  // Declared outside the block because the join must follow the lock's release; joining inside
  // would wait forever.
  std::thread interface_save;
  {
    // Another writer (a custom-game command) holds the lock for its change.
    std::lock_guard lock(settings_write_lock());
    interface_save = std::thread([&] { applied = apply_app_config(defaults()); });
    AppConfig stored = load();
    stored.custom_games.push_back({"Three", "E:\\three.exe"});
    // EXPECT, not ASSERT: an early return here would destroy a joinable thread and end the
    // process.
    EXPECT_TRUE(save(stored));
  }
  interface_save.join();
  ASSERT_TRUE(applied) << applied.error();
  // defaults() carries no games, so all three come from the file.
  EXPECT_EQ(applied->custom_games.size(), 3u);
  EXPECT_EQ(load().custom_games.size(), 3u);
}

}  // namespace
}  // namespace torvex::settings
