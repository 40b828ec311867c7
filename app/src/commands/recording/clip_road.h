#pragma once
// What both clip saves (the save_clip command and the clip hotkey) share:
// the current capture source, the status event and the upload hand-off of a
// saved clip. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/app_handle.h"
#include "app/src/cloud_sync/queue.h"
#include "app/src/records/results_recording.h"

namespace torvex::commands::recording {

/// The source-list entry of the recorder's active source; none when either
/// read fails, nothing records or no entry matches.
std::optional<records::BackendCaptureSource> find_capture_source(
    adapters::recording::RecordingAdapter& recorder);

/// "torvex://recording-status" to every listener, not held for the interface.
void emit_status(app::AppHandle& app, const records::RecordingStatus& status);

/// True when a freshly saved clip goes to the upload queue by itself:
/// automatic backup is on and someone is signed in (no network).
bool automatic_upload_enabled(const app::AppHandle& app);

/// Queues a saved clip for automatic upload; the queue's error text.
std::expected<void, std::string> enqueue_clip_upload(cloud_sync::CloudSyncHandle& sync,
                                                     std::string_view clip_id);

}  // namespace torvex::commands::recording
