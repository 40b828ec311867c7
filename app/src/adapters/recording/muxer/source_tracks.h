#pragma once
// The in-memory model of a source MP4 for the trim and the join: its H.264 or
// HEVC video track with the decoder configuration, its AAC tracks, and the
// samples of a track with their timing. Only reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/muxer/hevc_sps.h"
#include "app/src/adapters/recording/muxer/mp4_reader.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

struct HevcDecoderConfig {
  Bytes vps;
  Bytes sps;
  Bytes pps;
  HevcProfileFacts profile;
};

struct H264DecoderConfig {
  Bytes sps;
  Bytes pps;
};

enum class SourceCodec : std::uint8_t { H264, Hevc };

struct SourceAudioTrack {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 1;
  std::uint32_t avg_bitrate = 0;
  std::uint8_t object_type = 2;
  std::uint8_t freq_index = 3;
  std::uint8_t channel_config = 2;
  std::uint16_t channel_count = 1;
};

struct SourceVideoTrack {
  SourceCodec codec = SourceCodec::H264;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 1;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t frame_rate = 1;
  std::variant<H264DecoderConfig, HevcDecoderConfig> config;
  /// Every AAC track, by track id.
  std::vector<SourceAudioTrack> audio_tracks;
};

struct SourceSample {
  std::uint64_t decode_time = 0;
  std::uint32_t duration = 0;
  std::int32_t composition_offset = 0;
  bool is_sync = false;
  /// As stored (for video: length-prefixed NAL units).
  SampleData data;
};

/// The reader over a whole file held in memory; "hvc1" entries in its movie
/// box are rewritten to "hev1" first. Unsupported for a malformed top-level
/// box, Writer for the reader's failures.
MuxResult<Mp4Reader> read_mp4_segment(Bytes bytes);

/// read_mp4_segment over the whole file at `path` (Io when it cannot be read).
MuxResult<Mp4Reader> read_mp4_file(const std::filesystem::path& path);

/// read_mp4_file over a private mapping of the file instead of a copy (read
/// as read_mp4_file when it cannot be mapped). The file must keep its bytes
/// while the reader or its samples live: truncating it kills the process.
MuxResult<Mp4Reader> read_mp4_file_mapped(const std::filesystem::path& path);

/// The video track with the smallest id and the AAC tracks. An HEVC hvcC is
/// searched again in the file at `path`.
MuxResult<SourceVideoTrack> read_mp4_tracks(const Mp4Reader& reader,
                                            const std::filesystem::path& path);
/// As above, the hvcC searched in `bytes` (a segment held in memory).
MuxResult<SourceVideoTrack> read_mp4_tracks_in_bytes(const Mp4Reader& reader,
                                                     std::span<const std::uint8_t> bytes);

/// The decoder configuration record; InvalidHevc for every defect.
MuxResult<HevcDecoderConfig> parse_hvcc(std::span<const std::uint8_t> payload);

enum class SampleReach {
  All,        // a sample outside the source is an error
  WholePart,  // stop at the first sample outside the source
};

/// Every placed sample of the track, in order, with its bytes (with
/// `WholePart`, those before the first that lies outside the source). Writer
/// for an unknown track, a sample without timing or bytes outside the source.
MuxResult<std::vector<SourceSample>> read_track_samples(const Mp4Reader& reader,
                                                        std::uint32_t track_id,
                                                        SampleReach reach = SampleReach::All);

}  // namespace torvex::adapters::recording::muxer
