#pragma once
// Joins the MP4-container segments of a clip selection: their video samples
// end to end on one timeline (samples a part repeats from the end of the one
// before are taken once) plus the clip's separately encoded AAC audio,
// written through the sample re-writers, then the window's edit list, the
// moov-first rewrite and the saved-file diagnostics. Blocks the caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/mp4_rewrite.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

/// The written file's size. The output is written through a temporary
/// beside it: a failure leaves the output as it found it and no temporary.
MuxResult<std::uint64_t> concat_mp4_segments(const ClipSelection& selection,
                                             const std::filesystem::path& output);

/// One AAC track from packets, ordered by start time and laid end to end;
/// none when no packet carries bytes.
std::optional<RewriteAudioTrack> build_concat_audio_track(
    std::span<const audio::AacPacket> packets);

}  // namespace torvex::adapters::recording::muxer
