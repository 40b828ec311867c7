#pragma once
// How a clip selection is stored in the clips folder (one MP4 muxed or
// joined from the segments, a copy of a single segment, or a folder of
// segment copies with a JSON manifest), and the check of what was written.
// Runs on the clip save's thread, without locks; names start with the clip
// id, so two saves never write the same file. What is written goes under
// an unfinished name first and is renamed once whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/adapters/recording/ring_segment.h"
#include "app/src/records/enums.h"

namespace torvex::adapters::recording::wgc_direct {

/// The manifest inside a bundle folder.
inline constexpr std::string_view kBundleManifestName = "clip.torvexclip.json";
inline constexpr std::string_view kBundleContainerLabel = "MP4 segment bundle";
/// A single-file clip is written as "<id>.part.<ext>", a bundle in the folder
/// "<id>.part.bundle", and renamed when whole.
inline constexpr std::string_view kUnfinishedClipInfix = ".part.";

/// "<clips_dir>/<id>.part.<ext>".
std::filesystem::path unfinished_clip_path(const std::filesystem::path& clips_dir,
                                           std::string_view clip_id, std::string_view extension);

/// Removes what killed writes left in `clips_dir`, and only that: files and
/// folders named "<uuid>.part.<anything>", moov-first rewrite copies
/// ("*.mp4.faststart.tmp") and, inside bundle folders ("<uuid>"), the
/// manifest's replace temporaries. Returns how many entries went.
std::size_t remove_unfinished_clips(const std::filesystem::path& clips_dir);

/// What write_clip_bundle wrote.
struct ClipArtifact {
  /// The clip file, or the manifest of a bundle.
  std::filesystem::path local_path;
  /// The video files in clip order.
  std::vector<std::filesystem::path> segment_paths;
  std::string container;
  std::uint64_t size_bytes = 0;
  records::ClipArtifactKind kind = records::ClipArtifactKind::SingleFile;
};

/// The facts of validated MP4 artifacts, summed over every file.
struct PersistedClipSummary {
  std::uint64_t sample_count = 0;
  double duration_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
};

/// What a clip's files are made from; the selection has at least one segment.
struct ClipBundleInput {
  std::filesystem::path clips_dir;
  std::string clip_id;
  std::string title;
  /// The capture source every segment of the session came from.
  std::string source_id;
  /// Whole seconds of a segment that carries no frame times.
  std::uint32_t untimed_segment_seconds = 1;
};

/// Writes the clip by the first rule that fits: all H.264 or all HEVC
/// elementary streams muxed to "<id>.mp4"; MP4 segments with mixed audio
/// joined to "<id>.mp4"; one segment copied to "<id>.<ext>" (these three
/// through their unfinished name, removed on failure); else the folder
/// "<id>" with "segment_NNNN.<ext>" copies and the manifest (filled under
/// its unfinished name, removed on failure).
RecordingResult<ClipArtifact> write_clip_bundle(const ClipBundleInput& input,
                                                const ClipSelection& selection);

/// Removes a written clip that a later step refused: the file, or the
/// bundle folder with everything in it.
void discard_clip_artifact(const ClipArtifact& artifact);

/// Writes the segment's bytes (or copies its file) to `destination`, gives a
/// ".mp4" copy the moov-first layout (a failure is only logged) and returns
/// the written size.
RecordingResult<std::uint64_t> persist_segment_with_faststart(
    const RingSegment& segment, const std::filesystem::path& destination);

/// No summary unless every path ends in exactly ".mp4"; then every file is
/// probed, their sizes must agree and their samples and durations are summed.
RecordingResult<std::optional<PersistedClipSummary>> validate_persisted_clip(
    std::span<const std::filesystem::path> paths);

/// The copy's extension for a segment container label: h264, h265, av1, else mp4.
std::string_view copy_extension(std::string_view container_label);

/// "segment_" + `index` with at least four digits + "." + `extension`.
std::string bundle_segment_name(std::size_t index, std::string_view extension);

/// The manifest text: 2-space indent, keys in byte order, no trailing
/// newline; fails with the JSON writer's text for a path that is not UTF-8.
std::expected<std::string, std::string> bundle_manifest_text(
    const ClipBundleInput& input, const ClipSelection& selection,
    std::span<const std::filesystem::path> copies);

/// `value` rounded to the nearest whole number within 1..u32 max; zero,
/// negative and non-finite values give 1.
std::uint32_t rounded_at_least_one(double value);

}  // namespace torvex::adapters::recording::wgc_direct
