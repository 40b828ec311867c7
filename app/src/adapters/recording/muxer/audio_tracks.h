#pragma once
// The clip's audio as MP4 tracks: the selection's AAC packets that belong to
// the clip, in sample units of each track's rate, ordered and cut to the clip
// length. Nothing is decoded or re-encoded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

/// One MP4 audio sample.
struct AudioSample {
  /// Never empty.
  SharedBytes bytes;
  /// In samples of the track's rate; orders samples and drives the lead cut,
  /// not written to the file.
  std::uint64_t start_time = 0;
  /// In samples of the track's rate, at least 1.
  std::uint32_t duration = 1;
};

struct ClipAudioTrack {
  std::string id;
  std::string label;
  std::vector<AudioSample> samples;
  /// Also the track's MP4 timescale; at least 1.
  std::uint32_t sample_rate = 1;
  std::uint16_t channel_count = 1;
  /// Encoder priming at the start, in samples: the track's edit hides it.
  std::uint32_t priming = 0;
};

/// Every track the selection carries, in order: mixed, the already encoded
/// per-source tracks, then the per-source tracks embedded in the segments.
std::vector<ClipAudioTrack> prepare_mux_audio_tracks(const ClipSelection& selection);

/// A track from one packet list (absolute times, no window test), or none when
/// no packet carries bytes.
std::optional<ClipAudioTrack> build_audio_track_from_packets(
    const ClipSelection& selection, std::string_view id, std::string_view label,
    std::span<const audio::AacPacket> packets);

/// The priming of each audio track the clip muxer writes, in track order.
std::vector<std::uint32_t> audio_priming(std::span<const ClipAudioTrack> tracks);

/// Caps the summed durations at `target`: the sample that crosses it is
/// shortened, later ones dropped.
void truncate_audio_samples(std::vector<AudioSample>& samples, std::uint64_t target);

}  // namespace torvex::adapters::recording::muxer
