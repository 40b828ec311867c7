#pragma once
// Writes an HEVC clip as ftyp, mdat, moov with this module's own box layout:
// 32-bit boxes only, one chunk per track, parameter sets only in `hvcC`.
// `hevc_ftyp_box`, `build_moov` and `make_box` also serve the re-write of
// trimmed and joined clips.

#include <cstdint>
#include <memory>
#include <optional>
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
  /// Presentation minus decode time; any non-zero value adds a `ctts`.
  std::int32_t composition_offset = 0;
};

/// The AAC decoder configuration a re-written audio track carries over.
struct AacEntryFacts {
  std::uint32_t avg_bitrate = 0;
  std::uint8_t object_type = 2;
  std::uint8_t freq_index = 3;
  std::uint8_t channel_config = 2;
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
  /// Audio: the configuration to write; none for the clip writer's own.
  std::optional<AacEntryFacts> aac;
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

/// The bytes an access unit takes as an HEVC sample (parameter sets and
/// delimiters left out). InvalidHevc when it does not fit 32 bits.
MuxResult<std::uint32_t> hevc_sample_size(const AccessUnit& au);

/// Writes an HEVC clip whose video sample table is known before its bytes
/// arrive (the mdat header comes first and is never patched). Owned by one
/// thread.
class HevcMp4Writer {
 public:
  /// `video` holds the planned samples and the timescale. Checks the audio
  /// samples, then writes ftyp and the mdat header.
  static MuxResult<std::unique_ptr<HevcMp4Writer>> begin(OutputSink& out, MuxTrackPlan video,
                                                         std::span<const ClipAudioTrack> audio);
  /// Writes the next access unit; it must have its planned size.
  MuxResult<void> write_access_unit(const AccessUnit& au);
  /// Writes the audio samples and the movie box, and flushes.
  MuxResult<void> finish(std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                         std::span<const std::uint8_t> pps, const HevcProfileFacts& profile);

  HevcMp4Writer(OutputSink& out, MuxTrackPlan video);

 private:
  MuxResult<void> fail(Mp4MuxError error);

  BufferedWriter writer_;
  MuxTrackPlan video_;
  std::vector<MuxTrackPlan> audio_plans_;
  std::vector<const ClipAudioTrack*> audio_sources_;
  std::uint64_t video_bytes_ = 0;
  std::size_t next_sample_ = 0;
};

/// Writes the stream and audio tracks from the sink's start through a 1 MiB
/// buffer. Io for write failures, InvalidHevc for the size limits; what was
/// written stays in the sink on failure.
MuxResult<void> write_hevc_mp4(const ParsedHevcStream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out);

}  // namespace torvex::adapters::recording::muxer
