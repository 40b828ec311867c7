#pragma once
// What the capture paths need of the session's frame handler. The Windows
// Graphics Capture threads use the frame operations; the desktop
// duplication thread also closes, discards and opens segments through it.
// A handler lives in a HandlerCell and is only called with the cell locked.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/src/adapters/recording/capture/errors.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "capture/device.h"

namespace torvex::adapters::recording::capture {

/// Per-frame control: the handler sets `stop` to end the capture.
struct CaptureControl {
  bool stop = false;
};

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;

  virtual std::expected<void, HandlerError> on_captured_frame(wgc_direct::CaptureFrame& frame,
                                                              CaptureControl& control) = 0;
  virtual std::expected<void, HandlerError> on_capture_closed() = 0;

  /// The session context the handler keeps (stop flag, ring state...).
  virtual const wgc_direct::CaptureHandlerContext& context() const = 0;
  /// Frames submitted to the open segment, black ones included.
  virtual std::uint64_t frames_in_open_segment() const = 0;
  /// Ends the session encoder and finalises the open segment into the ring.
  virtual std::expected<void, HandlerError> finish_session_encoder() = 0;
  /// Drops the session encoder and deletes the open segment's file.
  virtual std::expected<void, HandlerError> discard_open_segment() = 0;
  virtual std::expected<void, HandlerError> open_next_segment() = 0;
  /// Empties the session's replay ring.
  virtual void clear_replay_ring() = 0;
  /// Software pacing from scratch: no last frame, no due time, the given
  /// interval and slack (100-ns ticks).
  virtual void reset_software_pacing(std::int64_t interval, std::int64_t slack) = 0;
};

/// A handler behind its lock, shared by a capture thread, its delegates and
/// the session.
struct HandlerCell {
  std::mutex mutex;
  std::unique_ptr<FrameHandler> handler;
};
using SharedHandlerCell = std::shared_ptr<HandlerCell>;

/// Builds the session's handler on the capture thread, on that thread's
/// capture device.
using HandlerFactory = std::function<std::expected<std::unique_ptr<FrameHandler>, HandlerError>(
    wgc_direct::CaptureHandlerContext context, const ::torvex::capture::CaptureDevice& device)>;

}  // namespace torvex::adapters::recording::capture
