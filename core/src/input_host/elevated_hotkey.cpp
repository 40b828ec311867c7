/*
 * Turns configured hotkey text into a key code with modifier flags, and tests whether that
 * combination is held. The parser splits the text at '+' and sorts each word into modifier or key,
 * and the pair check runs it once for each slot. The held test takes a key-state function, so the
 * same rule serves the live keyboard and a supplied state.
 */
#include "core/src/input_host/elevated_hotkey.h"

#include "core/src/base/text.h"
#include "platform/input/input.h"

namespace torvex::input_host {

std::optional<ElevatedHotkey> parse_elevated_hotkey(std::string_view configured, HotkeySlot slot) {
  const std::string text = hotkey_text_or_default(configured, slot);
  ElevatedHotkey hotkey;
  bool have_key = false;
  // rest is a view into text, so text has to stay alive and unchanged for the whole loop.
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+');
    // Without a further '+', plus is npos and substr takes all that remains. "Ctrl++B" yields
    // "ctrl", an empty word and "b".
    const std::string word = base::ascii_lower(base::trim_whitespace(rest.substr(0, plus)));
    if (word.empty()) {
      // An empty part ("Ctrl++B") is skipped.
    } else if (auto modifier = platform::input::modifier_word(word)) {
      switch (*modifier) {
        case platform::input::Modifier::Ctrl:
          hotkey.ctrl = true;
          break;
        case platform::input::Modifier::Shift:
          hotkey.shift = true;
          break;
        case platform::input::Modifier::Alt:
          hotkey.alt = true;
          break;
        case platform::input::Modifier::Win:
          hotkey.win = true;
          break;
      }
    } else {
      auto code = platform::input::character_key_code(word);
      // A second key fails like an unknown word: in "A+B", have_key is already set when "b"
      // arrives. Repeated modifiers just set the same flag again.
      if (have_key || !code) return std::nullopt;
      hotkey.vk = *code;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!have_key) return std::nullopt;
  return hotkey;
}

std::expected<std::pair<ElevatedHotkey, ElevatedHotkey>, std::string> validate_elevated_hotkeys(
    std::string_view clip, std::string_view toggle) {
  auto clip_key = parse_elevated_hotkey(clip, HotkeySlot::Clip);
  if (!clip_key) {
    return std::unexpected(std::string("clip hotkey is not supported by the elevated input host"));
  }
  auto toggle_key = parse_elevated_hotkey(toggle, HotkeySlot::Toggle);
  if (!toggle_key) {
    return std::unexpected(
        std::string("toggle hotkey is not supported by the elevated input host"));
  }
  return std::pair{*clip_key, *toggle_key};
}

bool hotkey_held(const ElevatedHotkey& hotkey, const KeyDown& down) {
  using namespace platform::input;
  // Each modifier is compared with its flag, not merely required, so an extra one held down also
  // fails: Ctrl+B does not match while Shift is down.
  return down(hotkey.vk) && down(kVkControl) == hotkey.ctrl && down(kVkShift) == hotkey.shift &&
         down(kVkMenu) == hotkey.alt && (down(kVkLWin) || down(kVkRWin)) == hotkey.win;
}

bool hotkey_held(const ElevatedHotkey& hotkey) {
  return hotkey_held(hotkey, [](std::uint16_t vk) {
    // The high bit means the key is down at this moment; the other bits are ignored.
    return (platform::input::get_async_key_state(vk) & 0x8000) != 0;
  });
}

}  // namespace torvex::input_host
