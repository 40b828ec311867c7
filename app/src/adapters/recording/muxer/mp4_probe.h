#pragma once
// Read-only inspections of a saved MP4: the video summary that validates an
// artifact, the frame cadence of its video track, and the diagnostics logged
// after a save. All read only the movie box (and, for the diagnostics, the
// samples up to the first sync sample).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "app/src/adapters/recording/muxer/cadence.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

struct Mp4VideoSummary {
  /// Samples presented: inside the presentation edit when there is one.
  std::uint64_t sample_count = 0;
  double duration_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Rounded, at least 1.
  std::uint32_t fps = 1;
  /// "h264" or "hevc": the track's codec as the catalog names it.
  std::string_view codec = "h264";
};

/// Validates the file's H.264/HEVC video track and summarises it.
MuxResult<Mp4VideoSummary> probe_mp4_video_track(const std::filesystem::path& path);

/// The samples whose stts spans overlap [media_time, media_time + window),
/// at least 1; with composition offsets, those shown in that range.
std::uint32_t count_samples_in_edit(
    double presentation_seconds, std::uint32_t timescale,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> stts, std::uint64_t media_time,
    std::span<const std::pair<std::uint32_t, std::int32_t>> ctts = {});

/// Sample count, duration and count-weighted median frame duration.
MuxResult<Mp4FrameCadence> read_mp4_cadence(const std::filesystem::path& path);

/// Logs the saved file's facts (or why they could not be collected); never
/// fails its caller.
void saved_mp4_diagnostics(const std::filesystem::path& path, std::string_view source,
                           std::uint64_t leading_duration_dropped_units,
                           std::uint32_t leading_samples_dropped);

}  // namespace torvex::adapters::recording::muxer
