// The session pipe's frames byte for byte: the hotkeys the collector is
// sent, and which collector frames the desktop takes.

#include "core/src/input_host/frames.h"

#include <gtest/gtest.h>

#include <optional>

namespace torvex::input_host {
namespace {

// Follows hotkey texts through parsing and encoding to the exact nine bytes, so a change in byte
// order or bit values shows up here.
TEST(SessionFrames, EncodesTheHotkeyTexts) {
  struct Case {
    const char* clip;
    const char* toggle;
    InputSessionConfig want;
  };
  // After the tag and version come clip key, clip modifiers, toggle key and toggle modifiers.
  // Ctrl+Win+F12 gives 0x70 + 11 = 0x7B with 1 + 8 = 9, and all four modifiers give 1 + 2 + 4 + 8
  // = 15.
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

// The hotkey check's message must come through the encoder unchanged, for either slot.
TEST(SessionFrames, RefusesHotkeysTheCollectorCannotWatch) {
  EXPECT_EQ(session_config_from_texts("Space", "F9").error(),
            "clip hotkey is not supported by the elevated input host");
  EXPECT_EQ(session_config_from_texts("F9", "Ctrl+Num5").error(),
            "toggle hotkey is not supported by the elevated input host");
}

// Only kinds 1 and 2 under the right tag and version may decode. The other rows vary the kind, the
// version or the tag, including a tag in the wrong letter case.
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
    // A row without a wanted kind expects the one error text that all refusals share.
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
  // Each wrong frame differs from the readiness frame in a single byte: the kind, the version or
  // the first tag letter.
  const CollectorFrameBytes wrong[] = {
      {'T', 'V', 'I', 'H', 2, 1}, {'T', 'V', 'I', 'H', 1, 0}, {'X', 'V', 'I', 'H', 2, 0}};
  for (const auto& bytes : wrong) {
    EXPECT_EQ(check_readiness_frame(bytes).error(), "collector sent an invalid readiness frame");
  }
}

// Covers the collector's side: a valid frame decodes field by field, an encoded pair survives the
// round trip, and frames with one altered byte are refused.
TEST(SessionFrames, CollectorReadsOnlyValidConfigurations) {
  const InputSessionConfig good = {'T', 'V', 'I', 'C', 2, 0x42, 3, 0x7B, 9};
  auto decoded = decode_session_config(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, (ElevatedHotkey{0x42, true, true, false, false}));
  EXPECT_EQ(decoded->second, (ElevatedHotkey{0x7B, true, false, false, true}));
  // What the desktop encodes, the collector reads back.
  const ElevatedHotkey all{0x30, true, true, true, true};
  const ElevatedHotkey bare{0x87};
  EXPECT_EQ(decode_session_config(encode_session_config(all, bare)), std::pair(all, bare));
  // Each range's ends pass.
  for (std::uint8_t code : {0x30, 0x39, 0x41, 0x5A, 0x70, 0x87}) {
    EXPECT_TRUE(decode_session_config(InputSessionConfig{'T', 'V', 'I', 'C', 2, code, 15, code, 0}))
        << int(code);
  }

  struct Case {
    std::size_t at;
    std::uint8_t value;
  };
  // Bytes 0 and 3 belong to the tag, 4 is the version, 5 and 7 are keys, 6 and 8 modifiers. Values
  // such as 0x3A, 0x40, 0x5B, 0x6F and 0x88 lie just outside the accepted key ranges, and 16 is
  // the first modifier value refused.
  const Case broken[] = {
      {0, 'X'},  {3, 'H'},  {4, 1},    {4, 3},    {5, 0x00}, {5, 0x3A}, {5, 0x40},
      {5, 0x5B}, {5, 0x6F}, {5, 0x88}, {6, 16},   {6, 0xFF}, {7, 0x00}, {7, 0x3A},
      {7, 0x40}, {7, 0x5B}, {7, 0x6F}, {7, 0x88}, {8, 16},   {8, 0x80},
  };
  for (const auto& c : broken) {
    // Every row starts from a fresh copy of the valid frame, so a refusal can only come from the
    // one byte changed.
    auto bytes = good;
    bytes[c.at] = c.value;
    EXPECT_FALSE(decode_session_config(bytes)) << "byte " << c.at << " = " << int(c.value);
  }
}

// Ties the encoder to the other side's expectations: its Ready frame must equal the constant used
// for the readiness check, and a press frame must decode to the kind it was made from.
TEST(SessionFrames, CollectorFramesAreWhatTheDesktopTakes) {
  EXPECT_EQ(encode_collector_frame(CollectorFrameKind::Ready), kReadinessFrame);
  EXPECT_EQ(decode_collector_frame(encode_collector_frame(CollectorFrameKind::ClipHotkey)),
            CollectorFrameKind::ClipHotkey);
  EXPECT_EQ(encode_collector_frame(CollectorFrameKind::ToggleHotkey),
            (CollectorFrameBytes{'T', 'V', 'I', 'H', 2, 2}));
}

}  // namespace
}  // namespace torvex::input_host
