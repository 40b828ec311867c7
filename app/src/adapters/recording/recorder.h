#pragma once
// The recorder: at most one active recording, with the settings it started
// from, its start time and, for "wgc://" sources, the live session behind
// the session seam; a synthetic recording has no session and saves test
// clips. Any thread may call it. Lock order: the start/stop lock before the
// state lock; the state lock is never held while a session starts, stops
// or saves.

#include <memory>
#include <mutex>
#include <optional>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/adapters/recording/session_seam.h"
#include "core/src/base/poison_lock.h"
#include "core/src/json/time_tuple.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording {

/// What the recorder remembers while a recording is active.
struct ActiveRecording {
  records::RecordingSessionConfig config;
  json::TimeTuple started_at;
  std::shared_ptr<RecordingSession> session;  // none for a synthetic recording
};

class WgcDirectRecorder final : public RecordingAdapter {
 public:
  /// `clock` gives the start and capture times (the default clock when null).
  explicit WgcDirectRecorder(std::shared_ptr<SessionLauncher> launcher,
                             std::shared_ptr<platform::clock::Clock> clock = nullptr);

  RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() override;
  RecordingResult<records::RecordingStatus> status() override;
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig config) override;
  RecordingResult<records::RecordingStatus> stop() override;
  RecordingResult<records::SavedClip> save_clip(ClipSaveRequest request) override;

 private:
  json::TimeTuple now_utc();
  RecordingResult<records::SavedClip> save_synthetic(const records::RecordingSessionConfig& config,
                                                     const ClipSaveRequest& request);

  std::shared_ptr<SessionLauncher> launcher_;
  std::shared_ptr<platform::clock::Clock> clock_;
  base::PoisonLock<std::optional<ActiveRecording>> state_{"recorder state", std::nullopt};
  std::mutex start_stop_lock_;
};

}  // namespace torvex::adapters::recording
