#pragma once
// Float capture samples to the system's 16-bit PCM, and the helpers the
// sample stages share.

#include <cstdint>
#include <span>
#include <vector>

namespace torvex::adapters::recording::audio {

/// Each whole 4-byte little-endian float, clamped to [-1, 1], times 32767,
/// rounded half away from zero, as a little-endian i16; NaN becomes 0.
/// Trailing bytes that are not a whole float are ignored.
std::vector<std::uint8_t> f32_to_i16_pcm(std::span<const std::uint8_t> bytes);

/// round(x) half away from zero, clamped to -32768..32767.
std::int16_t round_to_i16(float x);

std::int16_t read_i16(const std::uint8_t* at);
void write_i16(std::uint8_t* at, std::int16_t value);

/// The largest |sample| of 16-bit PCM (-32768 counts 32768).
std::int32_t peak_abs(std::span<const std::uint8_t> pcm);
/// Some sample of 16-bit PCM is not zero.
bool has_sound(std::span<const std::uint8_t> pcm);

}  // namespace torvex::adapters::recording::audio
