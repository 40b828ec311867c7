#pragma once
// Keyboard state of the machine. Stood in by the 256-byte file "keyboard" in
// the machine-state folder (platform/sim/system_dir.h): byte v non-zero means
// virtual key v is down. Outside tests and the elevated collector share that
// file. Any thread; the file is read at every call.

#include <cstdint>

namespace torvex::platform::input {

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkLWin = 0x5B;
inline constexpr std::uint16_t kVkRWin = 0x5C;
inline constexpr std::uint16_t kVkLShift = 0xA0;

/// The key's state with only the "down now" bit (0x8000) ever set; the
/// "pressed since the last call" bit is never reported. No file: no key is
/// down. Shift, Ctrl and Alt (0x10-0x12) are down while their own byte or
/// either side's key (0xA0-0xA5) is.
std::int16_t get_async_key_state(int vk);

}  // namespace torvex::platform::input
