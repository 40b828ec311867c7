#pragma once
// Opening a saved MP4 for the general box reader with the movie-box guard and
// the "hvc1" entries shown as "hev1", and the two advisory reads of a file's
// movie box: its HEVC sample-entry code and its presentation edit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/adapters/recording/muxer/mp4_reader.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

/// No inspection reads a movie box larger than this into memory.
inline constexpr std::uint64_t kMaxInspectedMoov = 64ull << 20;

/// The reader over the file at `path`, header read. Io, Unsupported (scan, no
/// moov), InvalidMetadata (moov over the limit, before any allocation),
/// Writer (the reader's own failures).
MuxResult<Mp4Reader> read_moov(const std::filesystem::path& path);

/// "hvc1" or "hev1" when that run occurs in the first movie box ("hvc1"
/// wins); none otherwise and on every failure.
std::optional<std::string> hevc_sample_entry_tag(const std::filesystem::path& path);

struct PresentationEdit {
  /// Media presented, seconds; the empty edits before it are not counted.
  double presentation_seconds = 0;
  /// Empty edits before the first media entry: nothing is shown that long.
  double empty_seconds = 0;
  /// Media ticks, never negative.
  std::uint64_t media_time = 0;
  /// Movie header duration, movie ticks.
  std::uint32_t movie_duration = 0;
};

/// The edit list of the first video track that has one, in either version and
/// with any number of entries; none on every failure and where no entry
/// presents media.
std::optional<PresentationEdit> read_presentation_edit(const std::filesystem::path& path);

/// The edit list of the track `track_id`, read as above.
std::optional<PresentationEdit> read_track_edit(const std::filesystem::path& path,
                                                std::uint32_t track_id);

}  // namespace torvex::adapters::recording::muxer
