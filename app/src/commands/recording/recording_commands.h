#pragma once
// The recording commands of the interface: start_recording, stop_recording,
// recording_status, save_clip, list_capture_sources and
// recording_capabilities, and their registration. They reach the recorder
// through AppState and never write settings.json.

#include <expected>
#include <optional>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/cloud_sync/queue.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/recording/start_request.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/results_clips.h"
#include "app/src/records/results_recording.h"

namespace torvex::commands::recording {

/// Merges the request into the stored settings, starts the recorder, emits
/// "torvex://recording-status" and, for an elevated-only game, the notice.
std::expected<records::RecordingStatus, std::string> start_recording_from_request(
    app::AppHandle& app, app::AppState& state, const StartRecordingArgs& args);

/// Stops and emits the idle status.
std::expected<records::RecordingStatus, std::string> stop_recording_and_emit_status(
    app::AppHandle& app, app::AppState& state);

/// Saves the last `clip_seconds` (30 when absent) on the blocking pool and
/// adds the clip to the catalog, then to the upload queue when automatic
/// backup applies; a failed insert or enqueue is only a warning.
std::expected<records::SavedClip, std::string> save_clip(app::AppHandle& app, app::AppState& state,
                                                         commands::library::LibraryState& library,
                                                         cloud_sync::CloudSyncHandle& sync,
                                                         std::optional<std::uint32_t> clip_seconds,
                                                         std::optional<std::string> title);

void register_recording_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::recording
