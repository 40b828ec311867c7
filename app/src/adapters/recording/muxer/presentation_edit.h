#pragma once
// Edit lists that hide a clip's decoder preroll: every track gets one `elst`
// entry, the movie and track headers the presented length, and optionally the
// video sample entry a fixed SDR colour box. Only the tail movie box of a
// freshly written file is rewritten, in place.

#include <cstdint>
#include <filesystem>
#include <span>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "app/src/adapters/recording/muxer/planned_output.h"

namespace torvex::adapters::recording::muxer {

/// The edit for the selection's requested window; nothing without one.
/// `audio_priming`: samples each audio track (in file order) starts with that
/// its edit hides; tracks past its end hide none.
MuxResult<void> pick_preroll_boundary(const std::filesystem::path& path,
                                      const ClipSelection& selection,
                                      std::span<const std::uint32_t> audio_priming = {});

/// `segment_duration` in movie ticks (ms), `media_time` in 100-ns units from
/// the start of the video media. The file is untouched by every failure
/// before the single in-place write.
MuxResult<void> apply_presentation_edit(const std::filesystem::path& path,
                                        std::uint64_t segment_duration, std::int64_t media_time,
                                        bool color,
                                        std::span<const std::uint32_t> audio_priming = {});

/// pick_preroll_boundary and apply_presentation_edit on a plan whose movie
/// box is its last box; the plan is untouched by every failure.
MuxResult<void> pick_preroll_boundary(PlannedOutput& plan, const ClipSelection& selection,
                                      std::span<const std::uint32_t> audio_priming = {});
MuxResult<void> apply_presentation_edit(PlannedOutput& plan, std::uint64_t segment_duration,
                                        std::int64_t media_time, bool color,
                                        std::span<const std::uint32_t> audio_priming = {});

/// The movie box with the edits (and colour box) applied.
MuxResult<Bytes> rebuild_moov_with_edits(std::span<const std::uint8_t> moov,
                                         std::uint64_t segment_duration, std::int64_t media_time,
                                         bool color,
                                         std::span<const std::uint32_t> audio_priming = {});

}  // namespace torvex::adapters::recording::muxer
