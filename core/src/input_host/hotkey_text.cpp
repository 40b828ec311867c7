#include "core/src/input_host/hotkey_text.h"

namespace torvex::input_host {

std::string_view slot_label(HotkeySlot slot) {
  return slot == HotkeySlot::Clip ? "clip" : "recording toggle";
}

std::string hotkey_text_or_default(std::string_view configured, HotkeySlot slot) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = configured.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return std::string(slot == HotkeySlot::Clip ? kDefaultClipHotkey : kDefaultToggleHotkey);
  }
  return std::string(configured.substr(first, configured.find_last_not_of(kBlank) - first + 1));
}

}  // namespace torvex::input_host
