#pragma once
// Speaker diarization of one stem: the library's spans turned into
// millisecond spans, ranked by talk time, and numbered 0..3 for the kept
// speakers, -1 for all other speech.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/commands/diarize/diarizer_library.h"
#include "app/src/commands/diarize/sherpa_api.h"
#include "app/src/records/results_captions.h"

namespace torvex::commands::diarize {

inline constexpr std::string_view kInitFailedText =
    "failed to initialize speaker diarization: Failed to initialize offline speaker diarization";

/// The fixed configuration of every run; the paths must outlive it.
sherpa::DiarizationConfig diarization_settings(const std::string& segmentation_model,
                                               const std::string& embedding_model);

/// One span in seconds to one in milliseconds: max(x, 0) × 1000 rounded
/// half away from zero, NaN as 0, saturating at u32. `speaker` still holds
/// the cluster index.
records::SpeakerSegment segments_seconds_to_ms(const sherpa::Segment& segment);

/// Clusters by total talk time, largest first; equal totals by index.
std::vector<std::pair<std::int32_t, std::uint64_t>> collect_speaker_durations(
    const std::unordered_map<std::int32_t, std::uint64_t>& talk_ms);

/// Numbers the kept clusters in ranking order (at most four, or the hint
/// when it is lower; without a hint only those with 2,000 ms or more) and
/// gives every other span -1.
void relabel_speakers(std::vector<records::SpeakerSegment>& spans,
                      const std::vector<std::pair<std::int32_t, std::uint64_t>>& ranking,
                      std::optional<std::uint32_t> hint);

/// Runs the diarizer on the samples (taken over and freed at the end) and
/// answers the spans ordered by start. A null library answers the
/// initialisation text. Blocks for the whole run.
std::expected<std::vector<records::SpeakerSegment>, std::string> diarize_speakers(
    const DiarizerLibrary* library, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::vector<float> samples,
    std::optional<std::uint32_t> hint, const caption_jobs::CancelFlag& cancel);

}  // namespace torvex::commands::diarize
