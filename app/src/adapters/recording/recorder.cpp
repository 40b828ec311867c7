#include "app/src/adapters/recording/recorder.h"

#include <chrono>
#include <system_error>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/session_settings.h"
#include "app/src/adapters/recording/synthetic_clip.h"
#include "core/src/base/uuid.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording";
constexpr std::string_view kSyntheticPrefix = "synthetic://";

records::RecordingStatus idle_status() { return {}; }

// Access to the shared state can itself fail; callers then get that failure as an adapter error.
RecordingError poisoned(std::string text) { return RecordingError::adapter(std::move(text)); }

}  // namespace

WgcDirectRecorder::WgcDirectRecorder(std::shared_ptr<SessionLauncher> launcher,
                                     std::shared_ptr<platform::clock::Clock> clock)
    : launcher_(std::move(launcher)), clock_(std::move(clock)) {}

// A recorder built without a clock falls back to the default one, looked up at each call.
json::TimeTuple WgcDirectRecorder::now_utc() {
  auto clock = clock_ ? clock_ : platform::clock::default_clock();
  auto since_epoch = clock->now_system().time_since_epoch();
  return json::TimeTuple::from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

RecordingResult<std::vector<records::BackendCaptureSource>> WgcDirectRecorder::list_sources() {
  return launcher_->list_sources();
}

RecordingResult<records::RecordingStatus> WgcDirectRecorder::status() {
  auto snapshot = state_.with([](std::optional<ActiveRecording>& state) {
    if (!state) return idle_status();
    records::RecordingStatus s;
    const auto& session = state->session;
    // A recording without a session has nothing that could end by itself, so it counts as active
    // until stop() clears it.
    s.active = session ? session->is_running() : true;
    s.source_id = state->config.source_id;
    s.started_at = state->started_at;
    s.mode = state->config.mode;
    s.buffered_seconds = session ? session->buffered_seconds() : 0;
    if (session) s.capture_diagnostics = session->capture_diagnostics();
    // An ended session keeps its facts but no longer claims its settings.
    if (s.active) s.active_config = state->config;
    return s;
  });
  if (!snapshot) return std::unexpected(poisoned(std::move(snapshot.error())));
  return std::move(*snapshot);
}

RecordingResult<records::RecordingStatus> WgcDirectRecorder::start(
    records::RecordingSessionConfig config) {
  // Held for the whole call, because the check for a running recording and the storing of the new
  // one are separate steps. Without it, two starts could both find the recorder free and both
  // launch a session.
  std::lock_guard serial(start_stop_lock_);
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  const bool capture = config.source_id.starts_with("wgc://");
  if (config.mode == records::BackendCaptureMode::Synthetic) {
    // The prefix is 12 characters long, so the bare prefix with nothing after it is accepted.
    if (config.source_id.size() < 12 || !config.source_id.starts_with(kSyntheticPrefix)) {
      return std::unexpected(
          RecordingError::unsupported("synthetic recording mode requires a synthetic source"));
    }
  } else if (capture) {
    // Runs before the check for a running recording, so a source that cannot be resolved reports
    // its own error and leaves the current recording, even an ended one, in place.
    if (auto resolved = launcher_->resolve_source(config); !resolved) {
      return std::unexpected(resolved.error());
    }
  }

  // The discarded session's last reference goes outside the lock.
  std::shared_ptr<RecordingSession> ended;
  // Returns true when the recorder is taken. An ended session is cleared out to make room, but a
  // recording without a session stays in the way until stop() is called.
  auto busy = state_.with([&](std::optional<ActiveRecording>& state) {
    if (!state) return false;
    if (state->session && !state->session->is_running()) {
      ended = std::move(state->session);
      state.reset();
      return false;
    }
    return true;
  });
  ended.reset();
  if (!busy) return std::unexpected(poisoned(std::move(busy.error())));
  if (*busy) return std::unexpected(RecordingError::already_active());

  std::shared_ptr<RecordingSession> session;
  if (capture) {
    // Launched outside the state lock, so status() is not held up by a slow start. If it fails,
    // nothing has been stored and the recorder stays idle.
    auto started = launcher_->start(config);
    if (!started) return std::unexpected(started.error());
    session = std::move(*started);
  }

  auto stored = state_.with([&](std::optional<ActiveRecording>& state) {
    records::RecordingStatus s;
    auto started_at = now_utc();
    if (session) s.capture_diagnostics = session->capture_diagnostics();
    // The configuration is copied here and moved into the reply only at the end, after its source
    // and mode have been read.
    state = ActiveRecording{config, started_at, session};
    s.active = true;
    s.source_id = config.source_id;
    s.started_at = started_at;
    s.mode = config.mode;
    s.buffered_seconds = 0;
    s.active_config = std::move(config);
    return s;
  });
  if (!stored) {
    // The state never took this session over, so a later stop() could not find it; it has to be
    // stopped here.
    if (session) session->stop();
    return std::unexpected(poisoned(std::move(stored.error())));
  }
  TORVEX_INFO(kTarget, "recording started", log::display("source_id", *stored->source_id));
  return std::move(*stored);
}

RecordingResult<records::RecordingStatus> WgcDirectRecorder::stop() {
  std::lock_guard serial(start_stop_lock_);
  auto taken = state_.with([](std::optional<ActiveRecording>& state) {
    std::optional<ActiveRecording> out;
    // Swapping the recording out first means status() already reports idle while the session winds
    // down, and the stop itself runs outside the state lock. With nothing recorded, the call still
    // succeeds.
    out.swap(state);
    return out;
  });
  if (!taken) return std::unexpected(poisoned(std::move(taken.error())));
  if (*taken && (*taken)->session) {
    (*taken)->session->stop();
  }
  if (*taken) TORVEX_INFO(kTarget, "recording stopped");
  return idle_status();
}

RecordingResult<records::SavedClip> WgcDirectRecorder::save_clip(ClipSaveRequest request) {
  auto copied = state_.with([](std::optional<ActiveRecording>& state) {
    // The copy shares the session, which keeps it alive through the save even if stop() drops the
    // recording meanwhile. Whether it still runs is not checked, so clips can be asked of an ended
    // session until a start or stop clears it.
    return state ? std::optional<ActiveRecording>(*state) : std::nullopt;
  });
  if (!copied) return std::unexpected(poisoned(std::move(copied.error())));
  if (!*copied) return std::unexpected(RecordingError::not_active());
  auto& active = **copied;
  if (active.session) {
    std::string title = request.title.value_or("Torvexd buffered recording clip");
    return active.session->save_from_ring(request, title);
  }
  return save_synthetic(active.config, request);
}

RecordingResult<records::SavedClip> WgcDirectRecorder::save_synthetic(
    const records::RecordingSessionConfig& config, const ClipSaveRequest& request) {
  const auto geometry = synthetic_clip_geometry(config, request.clip_seconds);
  const auto folder = default_clips_dir();
  std::error_code ec;
  // An existing folder is not an error here, so repeated saves pass.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(RecordingError::adapter(io_error_text(ec.value())));

  records::SavedClip clip;
  clip.id = base::uuid_v7().to_string();
  clip.title = request.title.value_or("Synthetic local recording smoke clip");
  clip.local_path = folder / (clip.id + ".avi");
  clip.captured_at = now_utc();
  if (auto written = write_synthetic_avi(clip.local_path, geometry); !written) {
    TORVEX_WARN(kTarget, "synthetic clip write failed", log::display("error", written.error()),
                log::display("path", clip.local_path.string()));
    return std::unexpected(RecordingError::adapter(written.error()));
  }
  // Measured after writing, so the record carries the real file size. A file that cannot be
  // measured fails the save, although it has been written.
  auto size = std::filesystem::file_size(clip.local_path, ec);
  if (ec) return std::unexpected(RecordingError::adapter(io_error_text(ec.value())));

  clip.segment_paths = {clip.local_path};
  clip.artifact_kind = records::ClipArtifactKind::SingleFile;
  clip.source_id = config.source_id;
  // Without a label in the request, the source id also serves as the name.
  clip.source_name = request.source_label.value_or(config.source_id);
  clip.codec = "DIB";
  clip.container = "AVI";
  clip.size_bytes = size;
  clip.resolution = config.resolution;
  clip.fps = config.target_fps;
  // The length the file holds, not the length asked for: the file carries
  // at most ten seconds of frames.
  clip.duration_seconds = geometry.written_seconds();
  return clip;
}

std::shared_ptr<RecordingAdapter> new_recording_adapter() {
  // No clock is passed, which leaves that parameter to its default.
  return std::make_shared<WgcDirectRecorder>(production_session_launcher());
}

}  // namespace torvex::adapters::recording
