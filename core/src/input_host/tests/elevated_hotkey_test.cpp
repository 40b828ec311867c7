// The hotkey text as the key-polling thread and the elevated collector read
// it: the parser's table of texts, the pair check, and the exact-modifier
// key test.

#include "core/src/input_host/elevated_hotkey.h"

#include <gtest/gtest.h>

#include <set>

namespace torvex::input_host {
namespace {

// Runs the parser over accepted and refused texts. The accepted rows cover word order, spacing,
// letter case, modifier synonyms and repeated modifiers; the refused ones cover missing keys, two
// keys, and keys outside the watchable set.
TEST(ElevatedHotkey, ParsesTheTextsItCanWatch) {
  struct Case {
    const char* text;
    HotkeySlot slot;
    std::optional<ElevatedHotkey> want;
  };
  // The values after the key code are Ctrl, Shift, Alt and Win, and those left out are false. F1
  // is 0x70, so F8 is 0x70 + 7 = 0x77 and F24 is 0x70 + 23 = 0x87.
  const Case cases[] = {
      {"ctrl + shift + b", HotkeySlot::Toggle, ElevatedHotkey{0x42, true, true, false, false}},
      {"command + 5", HotkeySlot::Clip, ElevatedHotkey{0x35, false, false, false, true}},
      {"Ctrl++B", HotkeySlot::Clip, ElevatedHotkey{0x42, true, false, false, false}},
      {"F1+Ctrl", HotkeySlot::Clip, ElevatedHotkey{0x70, true, false, false, false}},
      {"F08", HotkeySlot::Clip, ElevatedHotkey{0x77}},
      {"f24", HotkeySlot::Clip, ElevatedHotkey{0x87}},
      {"Option+Meta+z", HotkeySlot::Clip, ElevatedHotkey{0x5A, false, false, true, true}},
      {"Shift+Shift+0", HotkeySlot::Clip, ElevatedHotkey{0x30, false, true, false, false}},
      {"CommandOrControl+9", HotkeySlot::Clip, ElevatedHotkey{0x39, true}},
      // Blank texts are the slot's default.
      {"", HotkeySlot::Clip, ElevatedHotkey{0x77}},
      {"  \t", HotkeySlot::Toggle, ElevatedHotkey{0x42, true, true, false, false}},
      {"f0", HotkeySlot::Clip, std::nullopt},
      {"f25", HotkeySlot::Clip, std::nullopt},
      {"fx", HotkeySlot::Clip, std::nullopt},
      {"ab", HotkeySlot::Clip, std::nullopt},
      {"A+B", HotkeySlot::Clip, std::nullopt},
      {"ctrl+shift", HotkeySlot::Clip, std::nullopt},
      {"Space", HotkeySlot::Clip, std::nullopt},
      {"Num5", HotkeySlot::Clip, std::nullopt},
      {"Ctrl+", HotkeySlot::Clip, std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals checks both outcomes in one line: a refused text must equal nullopt, an
    // accepted one must match in every field.
    EXPECT_EQ(parse_elevated_hotkey(c.text, c.slot), c.want) << c.text;
  }
}

// With both texts bad, as in "Space" and "Pause", the clip message must win, which fixes the order
// in which the pair is checked.
TEST(ElevatedHotkey, ValidatesTheClipTextFirstAndAllowsEqualHotkeys) {
  EXPECT_EQ(validate_elevated_hotkeys("Space", "F9").error(),
            "clip hotkey is not supported by the elevated input host");
  EXPECT_EQ(validate_elevated_hotkeys("Space", "Pause").error(),
            "clip hotkey is not supported by the elevated input host");
  EXPECT_EQ(validate_elevated_hotkeys("F8", "Pause").error(),
            "toggle hotkey is not supported by the elevated input host");
  auto same = validate_elevated_hotkeys("F8", "F8");
  // The pair is read only after this assertion, since an error result has no value to dereference.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, ElevatedHotkey{0x77});
  EXPECT_EQ(same->second, ElevatedHotkey{0x77});
}

// Checks that a hotkey matches only when the modifiers held are exactly its own, with none missing
// and none extra.
TEST(ElevatedHotkey, MatchesOnlyTheExactModifiers) {
  const ElevatedHotkey ctrl_shift_b{0x42, true, true, false, false};
  const ElevatedHotkey win_f8{0x77, false, false, false, true};
  struct Case {
    ElevatedHotkey hotkey;
    // Stands in for the keyboard: a code in the set is a key held down. 0x10 is Shift, 0x11 Ctrl,
    // 0x12 Alt, and 0x5B and 0x5C are the left and right Windows keys.
    std::set<std::uint16_t> down;
    bool held;
  };
  const Case cases[] = {
      {ctrl_shift_b, {0x42, 0x11, 0x10}, true},
      {ctrl_shift_b, {0x42, 0x11, 0x10, 0x12}, false},  // Alt too
      {ctrl_shift_b, {0x42, 0x11}, false},
      {ctrl_shift_b, {0x11, 0x10}, false},
      {ctrl_shift_b, {0x42, 0x11, 0x10, 0x5C}, false},  // a Windows key too
      {win_f8, {0x77, 0x5B}, true},
      {win_f8, {0x77, 0x5C}, true},
      {win_f8, {0x77}, false},
      {ElevatedHotkey{0x77}, {0x77}, true},
      {ElevatedHotkey{0x77}, {0x77, 0x11}, false},
  };
  for (const auto& c : cases) {
    // The lambda answers from the set, so the outcome does not depend on what is really pressed on
    // the machine running the test.
    EXPECT_EQ(hotkey_held(c.hotkey, [&](std::uint16_t vk) { return c.down.contains(vk); }), c.held)
        << c.hotkey.vk << " with " << c.down.size() << " keys";
  }
}

}  // namespace
}  // namespace torvex::input_host
