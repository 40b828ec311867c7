#pragma once
// The two steps both clip writers share: reading one segment's bytes, and
// cutting from the audio the span of video dropped before the first
// decodable frame.

#include <cstdint>
#include <filesystem>
#include <span>

#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/ring_segment.h"

namespace torvex::adapters::recording::muxer {

/// The segment's complete stream: its in-memory bytes (shared, they are
/// immutable) or its file read to the end. Io when the file cannot be read.
MuxResult<SharedBytes> read_segment_bytes(const RingSegment& segment);

/// Reads the file at `path` to its end into `out`, reusing its storage.
MuxResult<void> read_segment_file(const std::filesystem::path& path, Bytes& out);

/// Removes from every track the samples that start before
/// `dropped_video_units` (video timescale) and shifts the rest to start at 0.
void cut_audio_lead(std::span<ClipAudioTrack> tracks, std::uint64_t dropped_video_units,
                    std::uint32_t video_timescale);

}  // namespace torvex::adapters::recording::muxer
