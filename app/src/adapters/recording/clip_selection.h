#pragma once
// The segments and window chosen for one clip save: the caller's own copy,
// handed to the clip writers.

#include <cstdint>
#include <string>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/ring_segment.h"

namespace torvex::adapters::recording {

/// One source's save-time audio, times relative to the clip's range.
struct EncodedAudioTrack {
  std::string source_id;
  std::string track_label;
  std::vector<audio::AacPacket> packets;
};

/// The save-time AAC encoder's delay: the first 1,024 frames of every packet
/// list it makes (`mixed_audio`, `audio_tracks`) are priming, so the sound
/// of time t is in the packet stamped t + 1,024 frames.
inline constexpr std::uint32_t kEncodedAudioPrimingFrames = 1024;

struct ClipSelection {
  /// Timeline order; a selection made by the ring holds at least one.
  std::vector<RingSegment> segments;
  /// The requested window (100-ns recorder clock); none when start >= end.
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  /// Capture time of the keyframe the first segment begins with.
  std::int64_t clip_start = 0;
  /// Requested window length in whole seconds, rounded up, at least 1.
  std::uint32_t output_seconds = 1;
  /// Already encoded mixed audio (possibly empty).
  std::vector<audio::AacPacket> mixed_audio;
  /// Already encoded per-source audio.
  std::vector<EncodedAudioTrack> audio_tracks;
};

}  // namespace torvex::adapters::recording
