#pragma once
// The auto game recorder: a background loop that starts recording when a
// recognised game runs and stops the recording it started once that game
// has gone. It never stops a recording it did not start, and does not
// restart one the user ended on the same window.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/app_handle.h"
#include "app/src/records/recording_config.h"
#include "app/src/records/results_recording.h"

namespace torvex::auto_game_recorder {

/// Kept between ticks; every process starts empty.
struct AutoRecorderState {
  std::optional<std::string> auto_started_source;
  std::uint8_t missing_polls = 0;  // saturates at 255
  bool stale_retry_used = false;
  std::optional<std::string> stale_retry_game;
  std::optional<std::string> suppressed_source;
};

inline constexpr std::uint8_t kRequiredMissingPolls = 15;
inline constexpr std::string_view kCouldNotStartTitle = "Torvex couldn't start recording";
inline constexpr std::string_view kReasonDisabled = "auto game recording is disabled";
inline constexpr std::string_view kReasonGone = "detected game is no longer visible";

bool is_auto_record_candidate(const records::BackendCaptureSource& source);

/// The highest confidence; on a tie the byte-wise smaller name; on equal
/// names the later one in the list.
std::optional<records::BackendCaptureSource> pick_auto_record_candidate(
    std::span<const records::BackendCaptureSource> sources);

/// A start error that a fresh source list may cure (the window was re-created).
bool is_stale_source_error(std::string_view error);

/// The loop's state and one tick of it; the thread calls tick() every 2 s.
class AutoGameRecorder {
 public:
  explicit AutoGameRecorder(app::AppHandle& app) : app_(app) {}

  /// One pass; an error text ends only this tick.
  std::expected<void, std::string> tick();

  const AutoRecorderState& state() const { return state_; }

 private:
  std::expected<void, std::string> stop_auto_started_recording(
      adapters::recording::RecordingAdapter& recorder, std::string_view reason);
  std::expected<void, std::string> tick_inactive(adapters::recording::RecordingAdapter& recorder,
                                                 const records::RecordingStatus& status,
                                                 const records::RecordingConfig& config);
  void emit_status(const records::RecordingStatus& status);

  app::AppHandle& app_;
  AutoRecorderState state_;
};

/// Starts the loop's thread; the only failure is "failed to spawn thread".
/// The thread runs until the application's exit event stops it.
std::expected<void, std::string> spawn_auto_game_recorder_thread(app::AppHandle& app);

}  // namespace torvex::auto_game_recorder
