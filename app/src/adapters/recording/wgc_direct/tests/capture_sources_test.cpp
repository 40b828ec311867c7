/*
 * Tests the way monitors and windows become an ordered list of capture sources. The early tests
 * feed hand-written facts to the naming, filtering and sorting steps, with a table standing in for
 * the window probe, so they need no simulated desktop. The GameScoringProbe tests do need one:
 * they fill the process-wide window and process simulation, which the fixture empties after each
 * test. The last of them runs the whole path, from facts through filter and scoring to the sorted
 * listing.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/wgc_direct/capture_sources.h"
#include "platform/win32/window_sim.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using records::BackendCaptureKind;
using records::BackendCaptureSource;

TEST(CaptureSources, MonitorNamesAndSubtitlesFallBackPerFailedRead) {
  struct Case {
    std::size_t number;
    MonitorFacts facts;
    std::string name;
    std::string subtitle;
  };
  const Case cases[] = {
      {1,
       {"\\\\.\\DISPLAY2", 1280, 720, 60, "Bench Panel"},
       "Windows Display 2 - Bench Panel",
       "1280x720 @ 60 Hz - \\\\.\\DISPLAY2"},
      {2,
       {"\\\\.\\DISPLAY1", 0, 0, 0, std::nullopt},
       "Windows Display 1",
       "Active monitor - \\\\.\\DISPLAY1"},
      {3,
       {"\\\\.\\DISPLAY3", 1920, 1080, 0, "  Side Panel \t"},
       "Windows Display 3 - Side Panel",
       "1920x1080 - \\\\.\\DISPLAY3"},
      {4, {"\\\\.\\DISPLAYX", 1920, 0, 60, "   "}, "Monitor 4", "Active monitor - \\\\.\\DISPLAYX"},
      {5, {std::nullopt, 800, 600, 75, std::nullopt}, "Monitor 5", "800x600 @ 75 Hz"},
      {6, {" ", 0, 0, 0, std::nullopt}, "Monitor 6", "Active monitor"},
  };
  for (const auto& c : cases) {
    const BackendCaptureSource source = monitor_source(c.number, c.facts);
    EXPECT_EQ(source.id, "wgc://monitor/" + std::to_string(c.number));
    EXPECT_EQ(source.name, c.name) << c.number;
    EXPECT_EQ(source.subtitle, c.subtitle) << c.number;
    EXPECT_EQ(source.kind, BackendCaptureKind::Monitor);
    EXPECT_FALSE(source.recognized);
    EXPECT_EQ(source.confidence, 0);
    // A monitor belongs to no process, so none of the three process fields may be set.
    EXPECT_FALSE(source.process_id || source.process_name || source.executable_path);
    EXPECT_TRUE(source.reasons.empty());
  }
}

TEST(CaptureSources, OnlyVisibleForeignTopLevelWindowsAreOffered) {
  constexpr std::uint32_t kOwn = 77;
  // The one window that passes. Each other row changes a single fact of it, so a refusal can only
  // come from that fact.
  const WindowFacts plain{0x10, true, 5, true, false, false};
  struct Case {
    const char* what;
    WindowFacts window;
    bool offered;
  };
  // Works on a copy, which leaves plain unchanged for the rows that follow.
  auto with = [&](auto change) {
    WindowFacts w = plain;
    change(w);
    return w;
  };
  const Case cases[] = {
      {"plain", plain, true},
      {"invisible", with([](WindowFacts& w) { w.visible = false; }), false},
      {"ours", with([](WindowFacts& w) { w.process_id = kOwn; }), false},
      {"client rect fails", with([](WindowFacts& w) { w.client_rect_read = false; }), false},
      {"child", with([](WindowFacts& w) { w.child_style = true; }), false},
      {"tool window", with([](WindowFacts& w) { w.tool_window = true; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offers_window(c.window, kOwn), c.offered) << c.what;
  }
}

/// Answers from a table; records which windows it was asked about.
class TableProbe final : public GameWindowProbe {
 public:
  std::map<platform::win32::Hwnd, BackendCaptureSource> entries;
  // Keeps the order of the calls, which lets a test see which windows were filtered out before the
  // probe was reached.
  std::vector<platform::win32::Hwnd> asked;

  std::optional<BackendCaptureSource> probe(platform::win32::Hwnd window,
                                            const InstalledGamesIndex&) override {
    // Recorded before the lookup, so that windows the table refuses appear in the list too.
    asked.push_back(window);
    const auto it = entries.find(window);
    if (it == entries.end()) {
      return std::nullopt;
    }
    return it->second;
  }
};

// Only a source of kind Game is marked as recognized. The id comes from window_source_id, the same
// form the expected listing spells out.
BackendCaptureSource probed(platform::win32::Hwnd handle, BackendCaptureKind kind, std::string name,
                            std::uint8_t confidence) {
  BackendCaptureSource s;
  s.id = window_source_id(handle);
  s.kind = kind;
  s.name = std::move(name);
  s.confidence = confidence;
  s.recognized = kind == BackendCaptureKind::Game;
  return s;
}

// Games come first, by falling confidence and then by name: Road and Road Racer both have 90, so
// the name decides, and Arena with 80 follows. The two monitors keep their given order. Plain
// windows come last under the same rule: Browser with 40, then Game Window before Notes, both at
// 0.
TEST(CaptureSources, GamesFirstThenMonitorsInOrderThenWindows) {
  TableProbe probe;
  probe.entries = {
      {0x1, probed(0x1, BackendCaptureKind::Window, "Notes", 0)},
      {0x2, probed(0x2, BackendCaptureKind::Game, "Road Racer", 90)},
      {0x3, probed(0x3, BackendCaptureKind::Game, "Arena", 80)},
      {0x4, probed(0x4, BackendCaptureKind::Window, "Game Window", 0)},
      {0x5, probed(0x5, BackendCaptureKind::Game, "Road", 90)},
      {0x6, probed(0x6, BackendCaptureKind::Window, "Browser", 40)},
  };
  const MonitorFacts monitors[] = {{"\\\\.\\DISPLAY2", 1280, 720, 60, "Bench Panel"},
                                   {"\\\\.\\DISPLAY1", 0, 0, 0, std::nullopt}};
  constexpr std::uint32_t kOwn = 99;
  // All but the last three windows pass both the filter and the probe. Those three drop out for
  // different reasons: no table entry, the tool-window style, and the process id of this program.
  const WindowFacts windows[] = {
      {0x1, true, 5, true, false, false},    {0x2, true, 5, true, false, false},
      {0x3, true, 5, true, false, false},    {0x4, true, 5, true, false, false},
      {0x5, true, 5, true, false, false},    {0x6, true, 5, true, false, false},
      {0x7, true, 5, true, false, false},     // rejected by the probe
      {0x8, true, 5, true, false, true},      // tool window
      {0x9, true, kOwn, true, false, false},  // this program's own
  };

  const auto sources = list_capture_sources(monitors, windows, kOwn, probe);
  std::vector<std::string> ids;
  for (const auto& s : sources) {
    ids.push_back(s.id);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"wgc://window/0x5", "wgc://window/0x2", "wgc://window/0x3",
                                      "wgc://monitor/1", "wgc://monitor/2", "wgc://window/0x6",
                                      "wgc://window/0x4", "wgc://window/0x1"}))
      << "Road before Road Racer, 90 before 80, a higher-scored window first";
  // The first three entries are the games, so index 3 is the first monitor. It is numbered by its
  // place among the monitors, not in the whole list.
  EXPECT_EQ(sources[3].name, "Windows Display 2 - Bench Panel");
  // Window 0x7 was asked about and refused, while 0x8 and 0x9 never reached the probe. The filter
  // therefore runs first, and windows that cannot be offered cost no process lookup.
  EXPECT_EQ(probe.asked, (std::vector<platform::win32::Hwnd>{0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7}));

  EXPECT_TRUE(list_capture_sources({}, {}, kOwn, probe).empty());
}

class GameScoringProbeTest : public ::testing::Test {
 protected:
  // The simulated windows and processes are shared by the whole program, so whatever a test leaves
  // behind would show up in the next one.
  void TearDown() override {
    platform::sim::win32::reset_windows();
    platform::sim::win32::set_processes({});
  }
};

TEST_F(GameScoringProbeTest, OffersTitledWindowsWithTheirProcess) {
  namespace sim = platform::sim::win32;
  // The rows cover a readable process, one that cannot be opened, and a title of spaces only. The
  // third shares its process with the first, so its refusal can come from nothing but the title.
  sim::set_windows({
      {.handle = 0x1A2B, .pid = 41, .title = u"Game Window"},
      {.handle = 0x30, .pid = 42, .title = u"Locked"},
      {.handle = 0x40, .pid = 41, .title = u"  "},
  });
  // Process 42 refuses both the limited and the full way of opening it, which leaves the probe no
  // means of reading its image path.
  sim::set_processes({{.pid = 41, .image_path = u"C:\\Games\\Road\\road.exe"},
                      {.pid = 42,
                       .limited_open_failure = platform::win32::Hresult{5},
                       .full_open_failure = platform::win32::Hresult{5}}});
  GameScoringProbe probe;
  const InstalledGamesIndex games;

  const auto game = probe.probe(0x1A2B, games);
  ASSERT_TRUE(game.has_value());
  // Handles are written in lower-case hexadecimal, so 0x1A2B becomes 0x1a2b in the id.
  EXPECT_EQ(game->id, "wgc://window/0x1a2b");
  EXPECT_EQ(game->kind, BackendCaptureKind::Window);
  EXPECT_EQ(game->name, "Game Window");
  EXPECT_FALSE(game->recognized);
  EXPECT_EQ(game->confidence, 0);
  EXPECT_EQ(game->process_id, 41u);
  EXPECT_EQ(game->process_name, "road.exe");
  EXPECT_EQ(game->executable_path, "C:\\Games\\Road\\road.exe");
  EXPECT_EQ(game->subtitle, "road.exe");

  const auto locked = probe.probe(0x30, games);
  ASSERT_TRUE(locked.has_value()) << "an unreadable process only leaves its fields out";
  EXPECT_EQ(locked->process_id, 42u);
  // The process id comes from the window and survives the failed open. Only the name falls back to
  // a placeholder, and the path stays absent.
  EXPECT_EQ(locked->process_name, "unknown.exe");
  EXPECT_FALSE(locked->executable_path);

  EXPECT_FALSE(probe.probe(0x40, games).has_value()) << "blank title";
}

TEST_F(GameScoringProbeTest, AFocusedKnownGameIsOfferedFirst) {
  namespace sim = platform::sim::win32;
  const platform::win32::Rect small{0, 0, 800, 600};
  // The windows share one small frame, so size cannot tell them apart; the process name and the
  // foreground are what set the game off. The third title holds a high surrogate with no low one
  // after it, which is not valid UTF-16.
  sim::set_windows({
      {.handle = 0x10, .pid = 51, .title = u"Notes - Notepad", .frame = small},
      {.handle = 0x20, .pid = 52, .title = u"Game", .frame = small},
      {.handle = 0x30, .pid = 53, .title = u"\xD800 broken", .frame = small},
  });
  sim::set_foreground(0x20);
  sim::set_processes({{.pid = 51, .image_path = u"C:\\Windows\\notepad.exe"},
                      {.pid = 52, .image_path = u"C:\\Riot\\valorant.exe"},
                      {.pid = 53, .image_path = u"C:\\x.exe"}});
  std::vector<WindowFacts> windows;
  for (const platform::win32::Hwnd handle : {0x10, 0x20, 0x30}) {
    windows.push_back({.handle = handle,
                       .visible = true,
                       .process_id = static_cast<std::uint32_t>(50U + (handle >> 4)),
                       .client_rect_read = true});
  }
  GameScoringProbe probe;
  // No window has process id 99, so the own-process filter removes nothing and the missing third
  // source is the probe's doing.
  const auto sources = list_capture_sources({}, windows, 99, probe);
  ASSERT_EQ(sources.size(), 2U) << "a title that is not valid UTF-16 is no source";
  EXPECT_EQ(sources[0].kind, BackendCaptureKind::Game);
  // A recognized game is listed under the game's name, not the window title, which was just
  // "Game".
  EXPECT_EQ(sources[0].name, "VALORANT");
  EXPECT_EQ(sources[0].confidence, 63);
  EXPECT_EQ(sources[0].reasons,
            (std::vector<std::string>{"known game process", "foreground window"}));
  EXPECT_EQ(sources[0].subtitle, "valorant.exe \u00b7 active \u00b7 63% match");
  EXPECT_EQ(sources[1].kind, BackendCaptureKind::Window);
  EXPECT_EQ(sources[1].name, "Notes - Notepad");
  EXPECT_EQ(sources[1].subtitle, "notepad.exe");
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
