#pragma once
// The same sound captured twice (both system roles, or the microphone
// picking up the speakers) must be mixed once. These tests decide whether a
// new chunk copies one already kept in a batch.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/src/adapters/recording/audio/audio_chunk.h"

namespace torvex::adapters::recording::audio {

/// Pairs that can carry the same sound: two different "system:" sources, or
/// "microphone" with a "system:" source.
bool related_sources(std::string_view a, std::string_view b);

/// Correlation >= 0.985 and relative error <= 0.12 over two runs of equal
/// length; fails when both are quiet (mean square <= 512^2) or one is silent.
bool similar_runs(std::span<const std::int16_t> x, std::span<const std::int16_t> y);

/// Whether `j` (at entry time tj) duplicates the kept `p` (at tp).
bool is_duplicate_chunk(const AudioChunk& p, std::int64_t tp, const AudioChunk& j, std::int64_t tj);

}  // namespace torvex::adapters::recording::audio
