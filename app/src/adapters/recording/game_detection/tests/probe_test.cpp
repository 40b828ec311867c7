#include "app/src/adapters/recording/game_detection/probe.h"

#include <gtest/gtest.h>

namespace torvex::adapters::recording::game_detection {
namespace {

TEST(GameProbe, FullscreenSizedIsNinetyPercentOfEachSide) {
  using platform::win32::Rect;
  struct Case {
    Rect window;
    bool full;
  };
  const Rect monitor{0, 0, 1920, 1080};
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

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
