#pragma once
// The two configured hotkeys (clip and recording toggle) and their default
// accelerator texts, shared by the application's registration and polling
// and by the elevated collector.

#include <string>
#include <string_view>

namespace torvex::input_host {

enum class HotkeySlot { Clip, Toggle };

inline constexpr std::string_view kDefaultClipHotkey = "F8";
inline constexpr std::string_view kDefaultToggleHotkey = "Ctrl+Shift+B";

/// "clip" or "recording toggle", as messages name the slot.
std::string_view slot_label(HotkeySlot slot);

/// The configured text without surrounding white space; the slot's default
/// when nothing remains.
std::string hotkey_text_or_default(std::string_view configured, HotkeySlot slot);

}  // namespace torvex::input_host
