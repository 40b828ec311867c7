/*
 * Small steps around saving a clip: finding the source being recorded, announcing the recorder's
 * status, and deciding on and queuing an upload. The upload test and the queuing are separate
 * calls, and the enqueue does not repeat the test, so callers must ask first.
 */
#include "app/src/commands/recording/clip_road.h"

#include <utility>

#include "app/src/auth/auth_state.h"
#include "app/src/events/frontend_events.h"
#include "app/src/settings/settings_file.h"

namespace torvex::commands::recording {
namespace {

constexpr std::string_view kStatusEvent = "torvex://recording-status";

}  // namespace

std::optional<records::BackendCaptureSource> find_capture_source(
    adapters::recording::RecordingAdapter& recorder) {
  auto status = recorder.status();
  // A failed status read and an idle recorder look the same to the caller, and the source list is
  // not fetched for either.
  if (!status || !status->source_id) return std::nullopt;
  auto sources = recorder.list_sources();
  if (!sources) return std::nullopt;
  for (auto& source : *sources) {
    // The list is local and ends with this return, so the entry can be moved out.
    if (source.id == *status->source_id) return std::move(source);
  }
  return std::nullopt;
}

void emit_status(app::AppHandle& app, const records::RecordingStatus& status) {
  // Without an event sink the status is dropped silently.
  if (auto* events = app.events()) events->emit(kStatusEvent, status);
}

bool automatic_upload_enabled(const app::AppHandle& app) {
  // The setting is loaded on each call, so a change applies to the next saved clip.
  if (!settings::load().cloud.automatic_sync) return false;
  auto auth = app.states().state<auth::AuthState>();
  return auth && auth->cached_user().has_value();
}

std::expected<void, std::string> enqueue_clip_upload(cloud_sync::CloudSyncHandle& sync,
                                                     std::string_view clip_id) {
  // No reset: a clip that already has a job keeps it as it is.
  return cloud_sync::CloudSyncQueue::enqueue(sync, clip_id, records::CloudSyncJobReason::Automatic,
                                             false);
}

}  // namespace torvex::commands::recording
