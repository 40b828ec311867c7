// Hotkey registration against the global-shortcut stand-in: defaults,
// refusals with their texts, unchanged hotkeys left alone, swaps, and a
// refused registration that keeps the old shortcut working.

#include "app/src/hotkeys/registration.h"

#include "app/src/hotkeys/tests/hotkey_fixture.h"
#include "core/src/input_host/elevated_hotkey.h"

namespace torvex::hotkeys::testing {
namespace {

using namespace std::chrono_literals;
using platform::shell::shortcut::ShortcutState;

// Each test saves hotkey texts, registers them and compares two views: what the hotkey slots hold
// and what the shortcut service has registered.
class RegistrationTest : public HotkeyTest {
 protected:
  std::expected<void, std::string> configure(std::string clip, std::string toggle) {
    save_settings([&](records::RecordingConfig& r) {
      r.hotkey_clip = clip;
      r.hotkey_toggle = toggle;
    });
    return register_configured_hotkeys(app_);
  }
  std::optional<std::string> slot_text(HotkeySlot slot) {
    auto& cell = slot == HotkeySlot::Clip ? hotkeys_->clip_shortcut : hotkeys_->toggle_shortcut;
    auto held = cell.lock();
    // No value means that the lock failed or the slot is empty. Otherwise this is the text the
    // slot holds.
    if (!held || !**held) return std::nullopt;
    return (**held)->accelerator;
  }
  // Asks the service and not the slots, so a shortcut left behind by a slot change shows up.
  bool registered(std::string_view text) { return *shortcuts_.is_registered(text); }
  // A key-down through the shell: true when it reached a hotkey slot.
  void press(std::string_view text) {
    // Moves past the debounce, so presses in a row all count.
    advance(600ms);
    ASSERT_TRUE(shortcuts_.deliver(text, ShortcutState::Pressed));
  }
};

// An empty text and one of spaces both mean the default.
TEST_F(RegistrationTest, BlankTextsRegisterTheDefaults) {
  log::Capture capture;
  ASSERT_TRUE(configure("", "  "));
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "F8");
  EXPECT_EQ(slot_text(HotkeySlot::Toggle), "Ctrl+Shift+B");
  EXPECT_EQ(capture.find("registered hotkey").size(), 2u);
  EXPECT_EQ(capture.field("registered hotkey", "label"), "clip");

  // The same settings again: nothing unregistered, nothing logged.
  ASSERT_TRUE(register_configured_hotkeys(app_));
  EXPECT_EQ(capture.find("registered hotkey").size(), 2u);

  // A shortcut the polling thread cannot watch still registers.
  ASSERT_TRUE(configure("Ctrl+Space", ""));
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "Ctrl+Space");
  // The parser for elevated sessions accepts fewer shortcuts than registration does, so its
  // refusal must not block the hotkey here.
  EXPECT_EQ(input_host::parse_elevated_hotkey("Ctrl+Space", HotkeySlot::Clip), std::nullopt);
}

TEST_F(RegistrationTest, RefusalsNameTheHotkeyAndChangeNothing) {
  ASSERT_TRUE(configure("F8", "Ctrl+Shift+B"));
  struct Case {
    const char* clip;
    const char* toggle;
    const char* error;
  };
  // The first three rows fail on the clip and the last on the toggle, so both labels appear in the
  // errors.
  const Case cases[] = {
      {"F25", "F9", "could not parse clip hotkey F25: unknown key \"F25\""},
      {"A+B", "F9",
       "could not parse clip hotkey A+B: the shortcut \"A+B\" names two keys: A and B"},
      {"Ctrl+", "F9",
       "could not parse clip hotkey Ctrl+: the shortcut \"Ctrl+\" has an empty part"},
      {"F8", "F26", "could not parse recording toggle hotkey F26: unknown key \"F26\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configure(c.clip, c.toggle).error(), c.error);
    EXPECT_EQ(slot_text(HotkeySlot::Clip), "F8") << c.clip;
    EXPECT_EQ(slot_text(HotkeySlot::Toggle), "Ctrl+Shift+B") << c.clip;
    // F9 is a valid toggle in the first three rows, yet it stays unregistered: a refused clip ends
    // the call before the toggle is taken.
    EXPECT_FALSE(registered("F9"));
  }

  // Equal texts: the clip takes the key, the toggle is refused.
  EXPECT_EQ(configure("F9", "F9").error(), "clip and pause/resume hotkeys must be different");
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "F9");
  EXPECT_EQ(slot_text(HotkeySlot::Toggle), "Ctrl+Shift+B");
  EXPECT_FALSE(registered("F8"));
}

TEST_F(RegistrationTest, SwappedHotkeysBothRegister) {
  ASSERT_TRUE(configure("F8", "Ctrl+Shift+B"));
  // Each new text is still held by the other slot when the call begins. Giving up an old shortcut
  // must not remove one that the other slot has just taken, or one of the two would end up
  // unregistered.
  ASSERT_TRUE(configure("Ctrl+Shift+B", "F8"));
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "Ctrl+Shift+B");
  EXPECT_EQ(slot_text(HotkeySlot::Toggle), "F8");
  EXPECT_TRUE(registered("F8"));
  EXPECT_TRUE(registered("Ctrl+Shift+B"));

  press("Ctrl+Shift+B");
  EXPECT_EQ(saves(), 1u);
  // The press follows the new owner of the shortcut: it saves a clip and does not toggle.
  EXPECT_EQ(recorder_->with([](ScriptedRecorder& r) { return r.stops; }), 0);
  press("F8");
  EXPECT_TRUE(idle());
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(recorder_->with([](ScriptedRecorder& r) { return r.stops; }), 1);
}

TEST_F(RegistrationTest, RefusedRegistrationKeepsTheOldShortcutFiring) {
  log::Capture capture;
  ASSERT_TRUE(configure("F8", "Ctrl+Shift+B"));
  // Scripts a refusal for F7 alone. F8 must stay in its slot, registered and working, so a failed
  // change does not leave the user without a clip hotkey.
  platform::sim::shortcut::fail("register", "F7", "hotkey taken by another program");
  EXPECT_EQ(configure("F7", "Ctrl+Shift+B").error(),
            "could not register clip hotkey F7: hotkey taken by another program");
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "F8");
  EXPECT_TRUE(registered("F8"));
  press("F8");
  EXPECT_EQ(saves(), 1u);

  // An old shortcut that will not go is warned about; the new one registers.
  platform::sim::shortcut::reset();
  platform::sim::shortcut::fail("unregister", "F8", "still in use");
  // Succeeds although F8 cannot be removed: that failure is only logged, and the slot moves on to
  // F7.
  ASSERT_TRUE(configure("F7", "Ctrl+Shift+B"));
  EXPECT_EQ(capture.field("failed to unregister previous hotkey", "previous"), "F8");
  EXPECT_EQ(capture.field("failed to unregister previous hotkey", "error"), "still in use");
  EXPECT_EQ(slot_text(HotkeySlot::Clip), "F7");
  press("F7");
  EXPECT_EQ(saves(), 2u);
}

TEST_F(RegistrationTest, ReleasesAndUntrackedShortcutsDoNothing) {
  log::Capture capture;
  ASSERT_TRUE(configure("F8", "Ctrl+Shift+B"));
  // Past the debounce, so the release below is ignored for being a release and not for coming too
  // early.
  advance(600ms);
  ASSERT_TRUE(shortcuts_.deliver("F8", ShortcutState::Released));
  // Registered with the service directly, so neither slot holds it. Delivery succeeds, and the
  // handler then logs the press and drops it.
  ASSERT_TRUE(shortcuts_.register_shortcut("F11"));
  ASSERT_TRUE(shortcuts_.deliver("F11", ShortcutState::Pressed));
  EXPECT_EQ(capture.find("ignored untracked global shortcut").size(), 1u);
  EXPECT_EQ(saves(), 0u);
}

}  // namespace
}  // namespace torvex::hotkeys::testing
