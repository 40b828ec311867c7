/*
 * Connects the recorder to the live capture code: a launcher lists and checks sources and starts
 * sessions, and a started session is wrapped so that the recorder can query, stop and save it
 * through the seam. The wrapper holds a shared reference to the capture session and the source id
 * it was started with, because a save needs both. A failed start creates no wrapper, and its error
 * goes back to the caller.
 */
#include "app/src/adapters/recording/session_seam.h"

#include <string>
#include <utility>

#include "app/src/adapters/recording/wgc_direct/clip_save.h"
#include "app/src/adapters/recording/wgc_direct/housekeeping.h"
#include "app/src/adapters/recording/wgc_direct/recording_session.h"
#include "app/src/adapters/recording/wgc_direct/segment_files.h"
#include "app/src/adapters/recording/wgc_direct/source_gather.h"

namespace torvex::adapters::recording {
namespace {

/// A live capture session as the recorder sees it.
class LiveSession final : public RecordingSession {
 public:
  // The session must not be null, since the methods below dereference it without a check.
  LiveSession(std::shared_ptr<wgc_direct::RecordingSession> session, std::string source_id)
      : session_(std::move(session)), source_id_(std::move(source_id)) {}

  bool is_running() override { return wgc_direct::session_is_running(*session_); }
  std::uint32_t buffered_seconds() override { return wgc_direct::ring_buffered_seconds(*session_); }
  std::optional<records::CaptureDiagnostics> capture_diagnostics() override {
    return wgc_direct::capture_diagnostics_snapshot(*session_);
  }
  void stop() override { wgc_direct::stop_capture_thread(*session_); }
  RecordingResult<records::SavedClip> save_from_ring(const ClipSaveRequest& request,
                                                     std::string_view title) override {
    // Fields not set below keep their defaults; the others tie the save to this session's ring and
    // audio.
    auto parts = wgc_direct::ClipSaveParts::with_defaults();
    const auto& shared = session_->shared();
    parts.ring = shared.ring;
    parts.rotate_requested = shared.rotate_requested;
    parts.audio = shared.audio;
    parts.segment_seconds = static_cast<std::uint32_t>(session_->segment_duration().count());
    parts.track_layout = session_->track_layout();
    parts.source_id = source_id_;
    // The request is const, so a copy takes the caller's title; end time, label and length stay as
    // asked.
    ClipSaveRequest titled = request;
    titled.title = std::string(title);
    return wgc_direct::save_clip_from_ring(parts, titled);
  }

 private:
  std::shared_ptr<wgc_direct::RecordingSession> session_;
  std::string source_id_;
};

class CaptureLauncher final : public SessionLauncher {
 public:
  std::vector<records::BackendCaptureSource> list_sources() override {
    return wgc_direct::list_capture_sources_now();
  }

  RecordingResult<void> resolve_source(const records::RecordingSessionConfig& config) override {
    return wgc_direct::resolve_wgc_source(config.source_id);
  }

  RecordingResult<std::shared_ptr<RecordingSession>> start(
      const records::RecordingSessionConfig& config) override {
    // The same object goes to the session's dependencies and to the housekeeping tick, so both
    // work on one set of files.
    auto segments = std::make_shared<wgc_direct::SegmentFiles>();
    auto started = wgc_direct::start_recording_session(
        config, wgc_direct::SessionDependencies::production(
                    segments, wgc_direct::segment_housekeeping_tick(segments)));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_shared<LiveSession>(std::move(*started), config.source_id);
  }
};

}  // namespace

std::shared_ptr<SessionLauncher> production_session_launcher() {
  return std::make_shared<CaptureLauncher>();
}

}  // namespace torvex::adapters::recording
