#pragma once
// The synthetic test clip: a short uncompressed AVI (24-bit bottom-up DIB
// frames of a fixed test pattern) that stands in for a ring save when no
// capture runs. Runs on the saving thread; keeps no state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/src/records/results_recording.h"

namespace torvex::adapters::recording {

/// The clip's picture and length, reduced from the recording's settings.
struct SyntheticClipGeometry {
  std::uint32_t width = 0;        // 2..=640
  std::uint32_t height = 0;       // 2..=360
  std::uint32_t fps = 0;          // 1..=30
  std::uint32_t seconds = 0;      // requested, 1..=max(buffer, 1)
  std::uint32_t frame_count = 0;  // min(seconds, 10) * fps
  std::uint32_t stride = 0;       // 3 * width rounded up to 4
  std::uint32_t frame_size = 0;   // stride * height

  /// The length the file holds: frame_count / fps.
  std::uint32_t written_seconds() const { return frame_count / fps; }
};

SyntheticClipGeometry synthetic_clip_geometry(const records::RecordingSessionConfig& settings,
                                              std::uint32_t requested_seconds);

/// One frame: blue = x mod 255, green = y mod 255, red = 128, row 0 at the
/// bottom; stride padding zero.
std::vector<std::uint8_t> synthetic_frame(const SyntheticClipGeometry& geometry);

/// Creates (or replaces) `path` with the AVI. On failure the I/O text
/// ("<message> (os error N)"); a partly written file stays.
std::expected<void, std::string> write_synthetic_avi(const std::filesystem::path& path,
                                                     const SyntheticClipGeometry& geometry);

}  // namespace torvex::adapters::recording
