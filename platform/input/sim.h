#pragma once
// Test controls of the key-state stand-in (platform/input/input.h): they
// write the shared "keyboard" file, so other processes see the keys too.

#include <cstdint>
#include <expected>
#include <string>

namespace torvex::platform::sim::input {

/// Marks virtual key `vk` down or up in the keyboard file (made when missing).
std::expected<void, std::string> set_key(std::uint8_t vk, bool down);

/// Removes the keyboard file: no key is down.
void reset();

}  // namespace torvex::platform::sim::input
