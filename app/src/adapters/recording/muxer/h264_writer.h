#pragma once
// Writes an H.264 clip (video track 1, then each non-empty audio track) as
// ftyp, mdat, moov through the general box writer.

#include <span>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/mp4_writer.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

/// The box writer settings of every H.264 clip file.
Mp4FileSettings h264_file_settings();

/// Writes the stream and audio tracks at the sink's position (normally 0).
/// Writer for box-writer failures, InvalidH264 for a NAL unit beyond 32 bits.
/// What was written stays in the sink on failure.
MuxResult<void> write_h264_mp4(const ParsedH264Stream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out);

}  // namespace torvex::adapters::recording::muxer
