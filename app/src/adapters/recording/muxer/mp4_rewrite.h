#pragma once
// Writes a new MP4 from samples read out of MP4 input (trim and join), the
// compressed bytes copied unchanged: H.264 through the general box writer,
// HEVC through this module's box layout. Both end with the movie box; the
// callers add edits and the moov-first rewrite.

#include <cstdint>
#include <span>
#include <vector>

#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"

namespace torvex::adapters::recording::muxer {

/// One AAC track to write, samples re-timed from 0.
struct RewriteAudioTrack {
  std::vector<SourceSample> samples;
  std::uint32_t avg_bitrate = 0;
  std::uint8_t object_type = 2;
  std::uint8_t freq_index = 3;
  std::uint8_t channel_config = 2;
  std::uint32_t timescale = 1;
  std::uint16_t channel_count = 1;
};

/// Both write at the start of an empty sink (sample bytes by reference where
/// it takes them). Audio tracks without samples get no track and no id.
MuxResult<void> rewrite_h264_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, OutputSink& out);
MuxResult<void> rewrite_hevc_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, OutputSink& out);

/// As above into the created, empty file, closed on every path.
MuxResult<void> rewrite_h264_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, FileSink file);
MuxResult<void> rewrite_hevc_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, FileSink file);

}  // namespace torvex::adapters::recording::muxer
