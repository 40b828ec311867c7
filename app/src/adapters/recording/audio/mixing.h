#pragma once
// The save-time jobs: the mixed track of every source of a clip window, and
// one track per source. Both keep the PCM continuous on the recorder clock
// (gaps become silence), so the encoder's gap-free timeline stays true.
// Each job runs on one worker thread with its own encoder; chunks are only read.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/audio/audio_chunk.h"
#include "app/src/adapters/recording/audio/pcm_encoder.h"

namespace torvex::adapters::recording::audio {

inline constexpr std::size_t kMixBlockBytes = 192'000;

/// 10^(centibels / 2000) in single precision.
float gain_factor(std::int16_t centibels);
/// s * f rounded half away from zero, clamped to 16 bits.
std::int16_t apply_gain(std::int16_t sample, float factor);
/// `pcm` with the gain applied to every whole sample (an odd last byte stays).
std::vector<std::uint8_t> gained_pcm(std::span<const std::uint8_t> pcm, std::int16_t centibels);

struct SourceGroup {
  std::string source_id;
  std::string label;
  std::vector<const AudioChunk*> chunks;
};

/// One group per distinct source id, in order of first appearance.
std::vector<SourceGroup> group_sources_by_track_label(std::span<const AudioChunk> chunks);
/// Removes the groups in which no chunk is audible after its gain.
void drop_silent_audio_tracks(std::vector<SourceGroup>& groups);

/// One source's track: chunks by start time, overlaps trimmed, gaps silent.
bool encode_chunks_with_gain(const SourceGroup& group, PcmEncoder& encoder);
/// The mixed track, fed to `encoder` in one-second blocks.
bool mix_and_encode_chunks(std::span<const AudioChunk> chunks, PcmEncoder& encoder);

}  // namespace torvex::adapters::recording::audio
