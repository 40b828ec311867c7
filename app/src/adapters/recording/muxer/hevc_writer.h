#pragma once
// Writes an HEVC clip as ftyp, mdat, moov with this module's own box layout:
// 32-bit boxes only, one chunk per track, parameter sets only in `hvcC`.
// `hevc_ftyp_box`, `build_moov` and `make_box` also serve the re-write of
// trimmed and joined clips.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/hevc_sps.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

/// One entry of a sample table.
struct MuxSample {
  std::uint32_t size = 0;
  std::uint32_t duration = 0;
  bool is_sync = false;
};

/// One track as the movie box describes it.
struct MuxTrackPlan {
  std::vector<MuxSample> samples;
  /// Sum of the sample durations.
  std::uint64_t duration = 0;
  /// File offset of the track's single chunk.
  std::uint64_t chunk_offset = 0;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 1;
  /// Audio only; id and label are carried along, not written.
  std::string id;
  std::string label;
  std::uint16_t channel_count = 1;
};

/// The 32-byte `ftyp`: "isom", 512, "isom", "iso2", "hvc1", "mp41".
Bytes hevc_ftyp_box();

/// The complete `moov`. InvalidHevc when a parameter set does not fit
/// `hvcC`, a chunk offset needs `co64`, or the box outgrows 32 bits.
MuxResult<Bytes> build_moov(std::uint64_t movie_duration_ms, const MuxTrackPlan& video,
                            std::span<const MuxTrackPlan> audio, std::uint32_t width,
                            std::uint32_t height, std::span<const std::uint8_t> vps,
                            std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                            const HevcProfileFacts& profile);

/// Writes the stream and audio tracks from the sink's start through a 1 MiB
/// buffer. Io for write failures, InvalidHevc for the size limits; what was
/// written stays in the sink on failure.
MuxResult<void> write_hevc_mp4(const ParsedHevcStream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out);

}  // namespace torvex::adapters::recording::muxer
