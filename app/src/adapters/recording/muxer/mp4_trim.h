#pragma once
// Cuts a saved, non-fragmented MP4 to a time range without re-encoding, in
// presentation order: the output decodes from the last sync sample shown at
// or before the start, and an edit list hides what is shown before the start
// and after the last picture that begins before the end. Blocks the calling
// thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

struct Mp4TrimResult {
  std::string codec;  // "H.264" or "HEVC"
  std::uint64_t size_bytes = 0;
  /// Where the output starts on the source's presentation timeline.
  double actual_start_seconds = 0;
  /// Presented video duration, whole seconds rounded up, at least 1.
  std::uint32_t duration_seconds = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
};

/// Writes `output` (created or replaced) through a temporary beside it; a
/// failure leaves no temporary. A failed moov-first rewrite is only logged.
MuxResult<Mp4TrimResult> trim_mp4(const std::filesystem::path& source,
                                  const std::filesystem::path& output, double start_seconds,
                                  double end_seconds);

}  // namespace torvex::adapters::recording::muxer
