#pragma once
// The system-sound call. Stood in by a record of the call, written to the
// shell trace (TORVEX_SHELL_TRACE) as op "play-sound" with the alias, the
// flags in hexadecimal and the module; no sound is made. Can fail through
// sim.h. Any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace torvex::platform::sound {

inline constexpr std::uint32_t kSndAsync = 0x0001;
inline constexpr std::uint32_t kSndNoDefault = 0x0002;
inline constexpr std::uint32_t kSndAlias = 0x00010000;

/// Plays `sound` (an alias with kSndAlias); false when it cannot be played.
bool play_sound(const std::optional<std::string>& sound, std::uint32_t flags,
                const std::optional<std::string>& module);

}  // namespace torvex::platform::sound
