#pragma once
// A hotkey as a virtual-key code and an exact set of modifiers: what the
// key-polling thread and the elevated collector watch. Only digits, letters
// and F1-F24 can be watched this way.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/input_host/hotkey_text.h"

namespace torvex::input_host {

struct ElevatedHotkey {
  std::uint16_t vk = 0;  // 0x30-0x39, 0x41-0x5A or 0x70-0x87
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool win = false;

  bool operator==(const ElevatedHotkey&) const = default;
};

/// The slot's text (its default when blank) as a watched hotkey; none when
/// it names no key, two keys or a key that cannot be watched by code.
std::optional<ElevatedHotkey> parse_elevated_hotkey(std::string_view configured, HotkeySlot slot);

/// Both hotkeys, or "clip hotkey is not supported by the elevated input
/// host" / "toggle hotkey is not supported by the elevated input host" for
/// the first that does not parse. Equal hotkeys pass.
std::expected<std::pair<ElevatedHotkey, ElevatedHotkey>, std::string> validate_elevated_hotkeys(
    std::string_view clip, std::string_view toggle);

/// Whether a key is down now.
using KeyDown = std::function<bool(std::uint16_t vk)>;

/// The key is down with exactly the hotkey's modifiers (either Windows key
/// counts as Win); stops at the first test that fails.
bool hotkey_held(const ElevatedHotkey& hotkey, const KeyDown& down);

/// The same against the machine's key state (platform/input/input.h).
bool hotkey_held(const ElevatedHotkey& hotkey);

}  // namespace torvex::input_host
