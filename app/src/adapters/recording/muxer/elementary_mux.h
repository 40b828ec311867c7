#pragma once
// The clip writer for H.264 or HEVC elementary-stream segments: one clip
// selection and its AAC audio become one non-fragmented MP4 with the movie
// box first. Runs on the caller's thread and keeps no state.

#include <cstdint>
#include <filesystem>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

/// Writes `output` and returns its size in bytes. Unsupported (the joined
/// container labels) when the segments are not all H.264 or all HEVC, with
/// no file created. The output is written through a temporary beside it,
/// which a failure removes. A failed moov-first rewrite is only logged.
MuxResult<std::uint64_t> mux_elementary_segments(const ClipSelection& selection,
                                                 const std::filesystem::path& output);

}  // namespace torvex::adapters::recording::muxer
