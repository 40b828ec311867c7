// The session pipe's frames byte for byte: the hotkeys the collector is
// sent, and which collector frames the desktop takes.

#include "core/src/input_host/frames.h"

#include <gtest/gtest.h>

#include <optional>

namespace torvex::input_host {
namespace {

TEST(SessionFrames, EncodesTheHotkeyTexts) {
  struct Case {
    const char* clip;
    const char* toggle;
    InputSessionConfig want;
  };
  const Case cases[] = {
      {"F8", "Ctrl+Shift+B", {'T', 'V', 'I', 'C', 2, 0x77, 0, 0x42, 3}},
      {"Ctrl+Win+F12", "Alt+Z", {'T', 'V', 'I', 'C', 2, 0x7B, 9, 0x5A, 4}},
      {"Ctrl+Shift+Alt+Win+0", "F24", {'T', 'V', 'I', 'C', 2, 0x30, 15, 0x87, 0}},
      // Blank texts are the defaults; equal hotkeys still encode.
      {"", "", {'T', 'V', 'I', 'C', 2, 0x77, 0, 0x42, 3}},
      {"F7", "F7", {'T', 'V', 'I', 'C', 2, 0x76, 0, 0x76, 0}},
  };
  for (const auto& c : cases) {
    auto encoded = session_config_from_texts(c.clip, c.toggle);
    ASSERT_TRUE(encoded) << c.clip << " / " << c.toggle;
    EXPECT_EQ(*encoded, c.want) << c.clip << " / " << c.toggle;
  }
}

TEST(SessionFrames, RefusesHotkeysTheCollectorCannotWatch) {
  EXPECT_EQ(session_config_from_texts("Space", "F9").error(),
            "clip hotkey is not supported by the elevated input host");
  EXPECT_EQ(session_config_from_texts("F9", "Ctrl+Num5").error(),
            "toggle hotkey is not supported by the elevated input host");
}

TEST(SessionFrames, TakesOnlyPressFramesInTheSessionLoop) {
  struct Case {
    CollectorFrameBytes bytes;
    std::optional<CollectorFrameKind> want;
  };
  const Case cases[] = {
      {{'T', 'V', 'I', 'H', 2, 1}, CollectorFrameKind::ClipHotkey},
      {{'T', 'V', 'I', 'H', 2, 2}, CollectorFrameKind::ToggleHotkey},
      // Readiness belongs to the first exchange only.
      {{'T', 'V', 'I', 'H', 2, 0}, std::nullopt},
      {{'T', 'V', 'I', 'H', 2, 3}, std::nullopt},
      {{'T', 'V', 'I', 'H', 2, 0xFF}, std::nullopt},
      {{'T', 'V', 'I', 'H', 1, 1}, std::nullopt},
      {{'T', 'V', 'I', 'H', 3, 2}, std::nullopt},
      {{'T', 'V', 'I', 'C', 2, 1}, std::nullopt},
      {{'t', 'v', 'i', 'h', 2, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = decode_collector_frame(c.bytes);
    if (c.want) {
      ASSERT_TRUE(kind);
      EXPECT_EQ(*kind, *c.want);
    } else {
      ASSERT_FALSE(kind) << int(c.bytes[4]) << "/" << int(c.bytes[5]);
      EXPECT_EQ(kind.error(), "input collector sent an invalid event");
    }
  }
}

TEST(SessionFrames, ReadinessIsExactlyOneFrame) {
  EXPECT_TRUE(check_readiness_frame(kReadinessFrame));
  const CollectorFrameBytes wrong[] = {
      {'T', 'V', 'I', 'H', 2, 1}, {'T', 'V', 'I', 'H', 1, 0}, {'X', 'V', 'I', 'H', 2, 0}};
  for (const auto& bytes : wrong) {
    EXPECT_EQ(check_readiness_frame(bytes).error(), "collector sent an invalid readiness frame");
  }
}

}  // namespace
}  // namespace torvex::input_host
