#pragma once
// The recording engine's segment operations that the frame handler calls:
// naming and installing segment writers, the housekeeping tick with its
// rotation and watchdog, discarding the open segment and clearing the ring,
// ending the session encoder, and recording the capture's scaling facts.
// They belong to the engine's segment ring; the handler knows only this
// interface. Every call runs with the handler's lock held by the caller.

#include <expected>
#include <string>

namespace torvex::adapters::recording::wgc_direct {

class CaptureFrameHandler;
struct CaptureFrame;

class SegmentOperations {
 public:
  virtual ~SegmentOperations() = default;

  /// Creates the segments folder, names the next segment and installs a
  /// fresh writer (NVENC when the handler is native-NVENC-first, else Media
  /// Foundation), dropping the previous one.
  virtual std::expected<void, std::string> open_next_segment(CaptureFrameHandler& handler) = 0;
  /// Rotates a due segment, defers, or trips the no-frame watchdog.
  virtual std::expected<void, std::string> capture_tick(CaptureFrameHandler& handler) = 0;
  /// Drops the writer and deletes the open segment's file.
  virtual void discard_open_segment(CaptureFrameHandler& handler) = 0;
  /// Marks the session not running and empties the ring (kept when an
  /// error is recorded).
  virtual void clear_replay_ring(CaptureFrameHandler& handler) = 0;
  /// Ends the session's encoder and finalises the last segment.
  virtual std::expected<void, std::string> finish_session_encoder(CaptureFrameHandler& handler) = 0;
  /// Records the capture's scaling facts for the frame.
  virtual void choose_scale_path(CaptureFrameHandler& handler, const CaptureFrame& frame) = 0;
};

}  // namespace torvex::adapters::recording::wgc_direct
