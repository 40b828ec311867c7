#include "app/src/adapters/recording/fit_even_rect.h"

#include <vector>

#include <gtest/gtest.h>

namespace torvex::adapters::recording {
namespace {

TEST(FitEvenRect, FitsAndCentresAtEvenOffsets) {
  struct Case {
    std::uint32_t sw, sh, ow, oh;
    OutputRect expected;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 1280, 1024, {0, 152, 1280, 872}},
      // 607 rounds down to 606.
      {1080, 1920, 1920, 1080, {656, 0, 1262, 1080}},
      {1, 1, 640, 480, {80, 0, 560, 480}},
      // 719 rounds down to 718; the 2-pixel margin stays at the bottom.
      {1366, 768, 1280, 720, {0, 0, 1280, 718}},
      // Nothing to fit still gives the 2-pixel minimum.
      {0, 0, 640, 480, {318, 0, 320, 480}},
      // Sizes whose cross products overflow 32 bits.
      {100000, 50000, 1280, 720, {0, 40, 1280, 680}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_even_rect(c.sw, c.sh, c.ow, c.oh), c.expected)
        << c.sw << "x" << c.sh << " into " << c.ow << "x" << c.oh;
  }
}

}  // namespace
}  // namespace torvex::adapters::recording
