#pragma once
// The recorder as the rest of the application drives it: list sources,
// status, start, stop and save a clip. One recording at a time. Shared
// (reference-counted) and callable from any thread; every operation blocks
// the calling thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/recording_error.h"
#include "app/src/records/results_clips.h"
#include "app/src/records/results_recording.h"

namespace torvex::adapters::recording {

template <typename T>
using RecordingResult = std::expected<T, RecordingError>;

/// What one clip save asks for.
struct ClipSaveRequest {
  /// The clip's end on the recorder clock (100-ns ticks); absent: now.
  std::optional<std::int64_t> end_at_100ns;
  std::optional<std::string> title;
  std::optional<std::string> source_label;
  std::uint32_t clip_seconds = 0;
};

class RecordingAdapter {
 public:
  virtual ~RecordingAdapter() = default;

  virtual RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() = 0;
  virtual RecordingResult<records::RecordingStatus> status() = 0;
  virtual RecordingResult<records::RecordingStatus> start(
      records::RecordingSessionConfig config) = 0;
  /// Stopping while idle is not an error: it answers the idle status.
  virtual RecordingResult<records::RecordingStatus> stop() = 0;
  virtual RecordingResult<records::SavedClip> save_clip(ClipSaveRequest request) = 0;
};

/// An idle recorder on the production capture seam.
std::shared_ptr<RecordingAdapter> new_recording_adapter();

}  // namespace torvex::adapters::recording
