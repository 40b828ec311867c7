#pragma once
// Test controls of the system-sound stand-in (platform/sound/sound.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvex::platform::sim::sound {

struct PlayedSound {
  std::optional<std::string> sound;
  std::uint32_t flags = 0;
  std::optional<std::string> module;
};

/// While set, every call fails (and is still recorded).
void fail(bool failing);
/// The calls made so far, oldest first.
std::vector<PlayedSound> played();
/// Forgets the calls and the failure.
void reset();

}  // namespace torvex::platform::sim::sound
