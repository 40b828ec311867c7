#pragma once
// The seam between the recorder and a live capture session for "wgc://"
// sources: finding the target, starting, the running flag, ring fill,
// capture facts, stopping and saving from the ring. Tests script it; the
// production seam runs the live capture session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/recording_adapter.h"

namespace torvex::adapters::recording {

/// One live session. Shared: a clip save keeps its own reference, so a stop
/// meanwhile does not pull the session away. Callable from any thread.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;

  /// False once capture closed or failed by itself.
  virtual bool is_running() = 0;
  /// Whole seconds the ring holds now.
  virtual std::uint32_t buffered_seconds() = 0;
  virtual std::optional<records::CaptureDiagnostics> capture_diagnostics() = 0;
  /// Ends capture, drains the ring and deletes the segment files.
  virtual void stop() = 0;
  virtual RecordingResult<records::SavedClip> save_from_ring(const ClipSaveRequest& request,
                                                             std::string_view title) = 0;
};

/// What the recorder asks of the capture side. Callable from any thread.
class SessionLauncher {
 public:
  virtual ~SessionLauncher() = default;

  /// The capture sources offered now; listing never fails.
  virtual std::vector<records::BackendCaptureSource> list_sources() = 0;
  /// Checks that the "wgc://" source can be captured.
  virtual RecordingResult<void> resolve_source(const records::RecordingSessionConfig& config) = 0;
  /// Starts capture; blocks until the first encoded output (bounded).
  virtual RecordingResult<std::shared_ptr<RecordingSession>> start(
      const records::RecordingSessionConfig& config) = 0;
};

/// Lists the sources offered now and starts live capture sessions.
std::shared_ptr<SessionLauncher> production_session_launcher();

}  // namespace torvex::adapters::recording
