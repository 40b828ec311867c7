/*
 * Supplies the message name of each hotkey slot and its effective text, falling back to a built-in
 * default.
 */
#include "core/src/input_host/hotkey_text.h"

#include "core/src/base/text.h"

namespace torvex::input_host {

std::string_view slot_label(HotkeySlot slot) {
  return slot == HotkeySlot::Clip ? "clip" : "recording toggle";
}

std::string hotkey_text_or_default(std::string_view configured, HotkeySlot slot) {
  const auto text = base::trim_whitespace(configured);
  // Text of nothing but white space counts as unset, just like an empty one.
  if (text.empty()) {
    return std::string(slot == HotkeySlot::Clip ? kDefaultClipHotkey : kDefaultToggleHotkey);
  }
  return std::string(text);
}

}  // namespace torvex::input_host
