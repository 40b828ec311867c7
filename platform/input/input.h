#pragma once
// Keyboard state of the machine. Stood in by the 256-byte file "keyboard" in
// the machine-state folder (platform/sim/system_dir.h): byte v non-zero means
// virtual key v is down. Outside tests and the elevated collector share that
// file. Any thread; the file is read at every call.

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvex::platform::input {

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkLWin = 0x5B;
inline constexpr std::uint16_t kVkRWin = 0x5C;
inline constexpr std::uint16_t kVkLShift = 0xA0;

enum class Modifier { Ctrl, Shift, Alt, Win };

/// The modifier a lower-case hotkey word names: "ctrl", "control",
/// "commandorcontrol"; "shift"; "alt", "option"; "win", "cmd", "meta",
/// "super", "command". None for any other word.
std::optional<Modifier> modifier_word(std::string_view word);

/// The virtual-key code of a lower-case key word that names a letter
/// ("a"-"z": 0x41-0x5A), a digit (0x30-0x39) or a function key "f1"-"f24"
/// (leading zeros allowed: 0x70-0x87); none for any other word.
std::optional<std::uint16_t> character_key_code(std::string_view word);

/// The key's state with only the "down now" bit (0x8000) ever set; the
/// "pressed since the last call" bit is never reported. No file: no key is
/// down. Shift, Ctrl and Alt (0x10-0x12) are down while their own byte or
/// either side's key (0xA0-0xA5) is.
std::int16_t get_async_key_state(int vk);

}  // namespace torvex::platform::input
