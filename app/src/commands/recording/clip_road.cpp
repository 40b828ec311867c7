#include "app/src/commands/recording/clip_road.h"

#include <utility>

#include "app/src/events/frontend_events.h"

namespace torvex::commands::recording {
namespace {

constexpr std::string_view kStatusEvent = "torvex://recording-status";

}  // namespace

std::optional<records::BackendCaptureSource> find_capture_source(
    adapters::recording::RecordingAdapter& recorder) {
  auto status = recorder.status();
  if (!status || !status->source_id) return std::nullopt;
  auto sources = recorder.list_sources();
  if (!sources) return std::nullopt;
  for (auto& source : *sources) {
    if (source.id == *status->source_id) return std::move(source);
  }
  return std::nullopt;
}

void emit_status(app::AppHandle& app, const records::RecordingStatus& status) {
  if (auto* events = app.events()) events->emit(kStatusEvent, status);
}

// Nobody can sign in yet, so no saved clip is queued for upload.
bool automatic_upload_enabled(const app::AppHandle&) { return false; }

// The upload queue joins with cloud sync.
std::expected<void, std::string> enqueue_clip_upload(app::AppHandle&, std::string_view) {
  return {};
}

}  // namespace torvex::commands::recording
