#pragma once
// The general MP4 box writer: start a file, add tracks, write samples, finish.
// Samples stream out in chunks of about one second of media per track; only
// the open chunks and the sample tables are held in memory (sample bytes the
// sink takes by reference are not copied into the open chunk). Layout: ftyp,
// mdat (with an 8-byte `wide` reserve for a 64-bit size), moov.
//
// Owned by one thread; it writes only through the given sink.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/output_sink.h"

namespace torvex::adapters::recording::muxer {

/// A failure of the box writer; `text` is what the Writer error carries.
struct Mp4WriterError {
  std::string text;
};

template <typename T>
using WriterResult = std::expected<T, Mp4WriterError>;

struct Mp4FileSettings {
  std::string major_brand = "isom";
  std::uint32_t minor_version = 512;
  std::vector<std::string> compatible_brands;
  std::uint32_t movie_timescale = 1000;
};

struct AvcTrackSettings {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes sps;
  Bytes pps;
};

struct AacTrackSettings {
  std::uint8_t object_type = 2;
  std::uint8_t frequency_index = 3;
  std::uint8_t channel_config = 2;
  std::uint32_t bitrate = 0;
};

struct Mp4TrackSettings {
  std::uint32_t timescale = 1;
  std::variant<AvcTrackSettings, AacTrackSettings> media;
};

struct Mp4Sample {
  std::span<const std::uint8_t> bytes;
  std::uint32_t duration = 0;
  std::uint32_t composition_offset = 0;
  bool is_sync = false;
};

class Mp4Writer {
 public:
  /// Writes `ftyp` and the provisional `mdat` header at the sink's position.
  static WriterResult<Mp4Writer> start(OutputSink& sink, const Mp4FileSettings& settings);

  /// The new track's ID (tracks so far + 1).
  WriterResult<std::uint32_t> add_track(const Mp4TrackSettings& settings);
  /// Replaces an AVC track's parameter sets (checked as add_track does), for
  /// a stream whose sets are settled only at its end.
  WriterResult<void> set_avc_parameter_sets(std::uint32_t track_id,
                                            std::span<const std::uint8_t> sps,
                                            std::span<const std::uint8_t> pps);
  /// Appends a sample; returns the track's duration so far in movie units.
  WriterResult<std::uint64_t> write_sample(std::uint32_t track_id, const Mp4Sample& sample);
  /// write_sample of the sample whose bytes are `parts` in order (its
  /// `bytes` ignored), without joining them first.
  WriterResult<std::uint64_t> write_sample_parts(
      std::uint32_t track_id, const Mp4Sample& sample,
      std::span<const std::span<const std::uint8_t>> parts);
  /// Writes the open chunks, fixes the `mdat` size and writes `moov`.
  WriterResult<void> finish();

 private:
  /// A reference the sink took, placed after the open chunk's first
  /// `literal_end` bytes.
  struct OpenReference {
    std::size_t literal_end = 0;
    SinkReference ref;
  };
  struct Track {
    Mp4TrackSettings settings;
    Bytes open_chunk;
    std::vector<OpenReference> open_references;
    std::uint32_t open_chunk_samples = 0;
    std::uint64_t open_chunk_duration = 0;
    std::uint64_t media_duration = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t largest_sample = 0;
    RunLengthTable stts;
    std::optional<RunLengthTable> ctts;
    std::optional<std::vector<std::uint32_t>> stss;
    std::vector<std::uint32_t> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk, samples
    std::vector<std::uint64_t> chunk_offsets;
  };

  Mp4Writer(OutputSink& sink, std::uint32_t movie_timescale, std::uint64_t mdat_position)
      : sink_(&sink),
        movie_timescale_(movie_timescale),
        mdat_position_(mdat_position),
        end_(mdat_position + 16) {}

  WriterResult<void> write_chunk(Track& track);
  WriterResult<void> append(std::span<const std::uint8_t> bytes);
  WriterResult<void> append_referring(std::span<const std::uint8_t> bytes);
  void add_to_open_chunk(Track& track, std::span<const std::uint8_t> part);
  /// Writes the open chunk's bytes and references and empties it.
  WriterResult<void> write_open_bytes(Track& track);
  std::uint64_t movie_duration(const Track& track) const;
  WriterResult<Bytes> build_trak(std::uint32_t track_id, const Track& track) const;

  OutputSink* sink_;
  std::uint32_t movie_timescale_;
  std::uint64_t mdat_position_;
  std::uint64_t end_;
  std::vector<Track> tracks_;
  bool finished_ = false;
};

}  // namespace torvex::adapters::recording::muxer
