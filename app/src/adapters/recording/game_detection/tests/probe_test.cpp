/*
 * Checks what the probe reads from one window and how it decides that a window is
 * fullscreen-sized. Simulated windows and processes are set up, observe_game_window reads them,
 * and the result is compared with a table in which chosen system calls fail. A failed process call
 * costs only the fact it supplies, while an unusable title rejects the window altogether.
 */
#include "app/src/adapters/recording/game_detection/probe.h"

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/win32/window_sim.h"

namespace torvex::adapters::recording::game_detection {
namespace {

TEST(GameProbe, FullscreenSizedIsNinetyPercentOfEachSide) {
  using platform::win32::Rect;
  struct Case {
    Rect window;
    bool full;
  };
  const Rect monitor{0, 0, 1920, 1080};
  // 90% of 1920 is 1728 and 90% of 1080 is 972. A width of 1727 or a height of 971 therefore fails
  // by one pixel, while the third case measures exactly 1728 by 972. The last one has negative
  // sides and fails.
  const Case cases[] = {{{0, 0, 1727, 1080}, false},
                        {{0, 0, 1728, 1080}, true},
                        {{500, 500, 2228, 1472}, true},  // position is not compared
                        {{0, 0, 1920, 971}, false},
                        {{10, 10, 0, 0}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(fullscreen_sized(c.window, monitor), c.full) << c.window.right - c.window.left;
  }
  EXPECT_TRUE(fullscreen_sized({0, 0, 0, 0}, {5, 5, 5, 5})) << "an empty monitor counts as 1 px";
}

// What the probe reads of one window whose process answers some calls.
TEST(GameProbe, EachFailingCallRemovesOnlyItsFact) {
  namespace wsim = platform::sim::win32;
  const platform::sim::ScopedReset reset{wsim::reset_windows};
  // Win32 error 5 is access denied, the usual answer when opening a protected process.
  const auto denied = platform::win32::hresult_from_win32(5);
  struct Case {
    const char* what;
    std::u16string title;
    wsim::Process process;
    bool candidate;
    std::string exe_name;
    std::optional<std::string> exe_path;
  };
  const std::u16string image = u"C:\\Riot Games\\VALORANT\\live\\valorant.exe";
  const std::string image_text = "C:\\Riot Games\\VALORANT\\live\\valorant.exe";
  // The limited open supplies the path and the full open the module name, so either can be lost
  // alone. The exe name is the module name if there is one, else the last part of the path, else
  // "unknown.exe". A path or title with a lone surrogate cannot be decoded: the path is then
  // dropped, but for a title the whole window is.
  const std::vector<Case> cases = {
      {"module name first",
       u" Game ",
       {.image_path = image, .module_name = u"VALORANT-Win64-Shipping.exe"},
       true,
       "VALORANT-Win64-Shipping.exe",
       image_text},
      {"text before the NUL",
       u"Game",
       {.image_path = image, .module_name = std::u16string(u"a.exe\0b", 7)},
       true,
       "a.exe",
       image_text},
      {"no module: the path's last part",
       u"Game",
       {.image_path = image},
       true,
       "valorant.exe",
       image_text},
      {"empty module",
       u"Game",
       {.image_path = image, .module_name = u""},
       true,
       "valorant.exe",
       image_text},
      {"limited open fails",
       u"Game",
       {.image_path = image, .limited_open_failure = denied, .module_name = u"m.exe"},
       true,
       "m.exe",
       std::nullopt},
      {"full open fails",
       u"Game",
       {.image_path = image, .full_open_failure = denied},
       true,
       "valorant.exe",
       image_text},
      {"neither opens",
       u"Game",
       {.image_path = image, .limited_open_failure = denied, .full_open_failure = denied},
       true,
       "unknown.exe",
       std::nullopt},
      {"query fails",
       u"Game",
       {.image_path = image, .query_failure = denied},
       true,
       "unknown.exe",
       std::nullopt},
      {"undecodable path",
       u"Game",
       {.image_path = u"C:\\\xD800.exe"},
       true,
       "unknown.exe",
       std::nullopt},
      {"blank title", u"  \t", {.image_path = image}, false, "", std::nullopt},
      {"empty title", u"", {.image_path = image}, false, "", std::nullopt},
      {"lone surrogate in the title", u"G\xDC00", {.image_path = image}, false, "", std::nullopt},
  };
  // The table runs twice, the second time with closing handles reported as failed, which must
  // change nothing in the results.
  for (const bool close_fails : {false, true}) {
    wsim::fail_close_handle(close_fails ? std::optional(platform::win32::kEFail) : std::nullopt);
    // Taken by value because the pid is filled in here; it must equal the window's pid for the two
    // to be linked.
    for (Case c : cases) {
      c.process.pid = 70;
      wsim::set_windows({{.handle = 0x90, .pid = 70, .minimized = true, .title = c.title}});
      wsim::set_processes({c.process});
      wsim::set_foreground(0x90);
      const auto obs = observe_game_window(0x90);
      ASSERT_EQ(obs.has_value(), c.candidate) << c.what;
      // Checked before the early continue, so rejected windows are tested for leaked handles as
      // well.
      EXPECT_EQ(wsim::live_process_handles(), 0u) << c.what;
      if (!obs) continue;
      // One expected title serves all accepted cases, including " Game ", which must arrive
      // trimmed.
      EXPECT_EQ(obs->title, "Game") << c.what;
      EXPECT_EQ(obs->exe_name, c.exe_name) << c.what;
      EXPECT_EQ(obs->exe_path, c.exe_path) << c.what;
      EXPECT_EQ(obs->process_id, 70u) << c.what;
      EXPECT_TRUE(obs->foreground) << c.what;
      EXPECT_TRUE(obs->minimized) << c.what;
    }
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
