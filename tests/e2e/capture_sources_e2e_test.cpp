// The capture-source listing of the running program over a simulated world
// loaded from its scenario file: monitors enumerated out of display order,
// one with a friendly name and one whose settings cannot be read, and the
// windows the filter keeps or drops, scored as games.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/src/bridge/tests/http_client.h"
#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace torvex::e2e {
namespace {

// Runs the whole program against a world read from a JSON file and holds the answer of
// list_capture_sources to a fixed table, order included. The world and the settings are written
// into the temporary home before the start; the port and token of the bridge then carry the call.
// Of the seven windows four must go (a tool window, a child, a hidden one and the program's own),
// so three windows and two monitors leave five entries. A second start shows that a misspelt key
// in the world ends the program.
constexpr std::string_view kWorld = R"({
  "nvidia": true,
  "monitors": [
    {"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "mode": "fail"},
    {"device": "\\\\.\\DISPLAY2", "rect": [1920, 0, 3200, 720],
     "mode": {"width": 1280, "height": 720, "hz": 60}, "friendly": "Bench Panel"}
  ],
  "enumeration": ["\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"],
  "windows": [
    {"handle": "0x30010", "title": "Untitled - Notepad", "pid": 4100,
     "image": "C:\\Windows\\notepad.exe"},
    {"handle": "0x30020", "title": "Palette", "pid": 4101, "tool": true},
    {"handle": "0x30030", "title": "Game Window", "pid": 4102,
     "image": "C:\\Games\\Road\\road.exe"},
    {"handle": "0x30040", "title": "Play Button", "pid": 4102, "child": true},
    {"handle": "0x30050", "title": "Hidden Helper", "pid": 4103, "visible": false},
    {"handle": "0x30060", "title": "Torvexd", "pid": "self"},
    {"handle": "0x30070", "title": "Game", "pid": 4104}
  ],
  "foreground": "0x30070",
  "processes": [{"pid": 4104, "image": "C:\\Games\\Valorant\\valorant.exe",
                 "module": "valorant.exe"}]
})";

// Flattens a value to text so that one table of strings can hold ids, numbers and nulls. A missing
// key gives "<absent>" and a JSON null gives "null", so a dropped key cannot pass for a null one.
// Numbers are read through the unsigned member: pid 4104 becomes "4104".
std::string field(const json::Value& entry, std::string_view key) {
  const json::Value* value = entry.find(key);
  if (value == nullptr) return "<absent>";
  if (value->kind() == json::Kind::Null) return "null";
  if (value->kind() == json::Kind::String) return value->as_string();
  if (value->kind() == json::Kind::Number) return std::to_string(value->as_number().u);
  return "<other>";
}

TEST(CaptureSourcesE2e, ListsTheScenarioWorldInOrder) {
  TempHome home;
  const auto world = home.root() / "world.json";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts and reads it.
  std::ofstream(world) << kWorld;
  // The listing only: no recording of the recognised game.
  std::filesystem::create_directories(home.settings_file().parent_path());
  // The defaults come from the records tool, so the test has to name just the one key it changes.
  auto settings = json::parse(run_capture({TORVEX_RECORDS_BIN, "defaults", "AppConfig"}, ""));
  ASSERT_TRUE(settings) << settings.error();
  (*settings)["recording"]["autoStartDetectedGames"] = false;
  std::ofstream(home.settings_file()) << *json::to_text(*settings);
  Desktop desktop(home, {{"TORVEX_SIM_WORLD", world.string()}});
  auto info = desktop.wait_for_bridge();
  ASSERT_TRUE(info) << desktop.output();

  const auto answer = bridge::testing::ipc(info->port, info->token, "list_capture_sources", "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The wire form doubles the backslashes of the device names.
  EXPECT_NE(answer.body.find(R"("1280x720 @ 60 Hz - \\\\.\\DISPLAY2")"), std::string::npos)
      << answer.body;
  auto parsed = json::parse(answer.body);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->kind(), json::Kind::Array) << answer.body;

  // Monitor ids follow the enumeration while names follow the device: DISPLAY2 is enumerated
  // first, so it is monitor/1 but reads "Windows Display 2". Monitors have no process, hence their
  // "null" fields.
  struct Expected {
    std::string id, kind, name, subtitle, process_id, process_name, confidence;
  };
  // The focused known game first, named from the game table.
  const std::vector<Expected> expected = {
      {"wgc://window/0x30070", "game", "VALORANT", "valorant.exe · active · 63% match", "4104",
       "valorant.exe", "63"},
      {"wgc://monitor/1", "monitor", "Windows Display 2 - Bench Panel",
       "1280x720 @ 60 Hz - \\\\.\\DISPLAY2", "null", "null", "0"},
      {"wgc://monitor/2", "monitor", "Windows Display 1", "Active monitor - \\\\.\\DISPLAY1",
       "null", "null", "0"},
      {"wgc://window/0x30030", "window", "Game Window", "road.exe", "4102", "road.exe", "0"},
      {"wgc://window/0x30010", "window", "Untitled - Notepad", "notepad.exe", "4100", "notepad.exe",
       "0"},
  };
  const auto& entries = parsed->as_array();
  // Fatal, because the loop below indexes the entries by the length of the table.
  ASSERT_EQ(entries.size(), expected.size()) << answer.body;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(field(entries[i], "id"), e.id) << i;
    EXPECT_EQ(field(entries[i], "kind"), e.kind) << i;
    EXPECT_EQ(field(entries[i], "name"), e.name) << i;
    EXPECT_EQ(field(entries[i], "subtitle"), e.subtitle) << i;
    EXPECT_EQ(field(entries[i], "process_id"), e.process_id) << i;
    EXPECT_EQ(field(entries[i], "process_name"), e.process_name) << i;
    EXPECT_EQ(field(entries[i], "confidence"), e.confidence) << i;
  }
  // The first entry is window 0x30070: its process is found through the "processes" list and it is
  // the "foreground" handle, which gives the two reasons in this order.
  const json::Value* reasons = entries[0].find("reasons");
  ASSERT_NE(reasons, nullptr) << answer.body;
  std::vector<std::string> game_reasons;
  for (const auto& r : reasons->as_array()) game_reasons.push_back(r.as_string());
  EXPECT_EQ(game_reasons, (std::vector<std::string>{"known game process", "foreground window"}));
}

TEST(CaptureSourcesE2e, AMalformedWorldStopsTheStart) {
  TempHome home;
  const auto world = home.root() / "world.json";
  std::ofstream(world) << R"({"monitors": [{"frendly": "typo"}]})";
  Desktop desktop(home, {{"TORVEX_SIM_WORLD", world.string()}});
  // No bridge is waited for here: the program has to end by itself, and its output has to name the
  // path of the bad key, array index included.
  auto ended = desktop.wait();
  ASSERT_TRUE(ended) << desktop.output();
  EXPECT_EQ(ended->code, 101);
  EXPECT_NE(desktop.output().find("unknown key monitors[0].frendly"), std::string::npos)
      << desktop.output();
}

}  // namespace
}  // namespace torvex::e2e
