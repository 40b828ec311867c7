#pragma once
// The session's CaptureFrameHandler behind the capture layer's handler
// interface, with the engine's segment operations it rotates through. Lives
// in a HandlerCell and is called on the capture thread with the cell locked.

#include <memory>

#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame_handler.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"

namespace torvex::adapters::recording::capture {

class SessionFrameHandler final : public FrameHandler {
 public:
  SessionFrameHandler(std::unique_ptr<wgc_direct::CaptureFrameHandler> handler,
                      std::shared_ptr<wgc_direct::SegmentOperations> segments)
      : handler_(std::move(handler)), segments_(std::move(segments)) {}

  std::expected<void, HandlerError> on_captured_frame(wgc_direct::CaptureFrame& frame,
                                                      CaptureControl& control) override;
  std::expected<void, HandlerError> on_capture_closed() override;
  const wgc_direct::CaptureHandlerContext& context() const override;
  std::uint64_t frames_in_open_segment() const override;
  std::expected<void, HandlerError> finish_session_encoder() override;
  std::expected<void, HandlerError> discard_open_segment() override;
  std::expected<void, HandlerError> open_next_segment() override;
  void clear_replay_ring() override;
  /// The handler computes the same interval and slack from the target rate
  /// itself; this starts its pacing afresh.
  void reset_software_pacing(std::int64_t interval, std::int64_t slack) override;

  wgc_direct::CaptureFrameHandler& handler() { return *handler_; }

 private:
  std::unique_ptr<wgc_direct::CaptureFrameHandler> handler_;
  std::shared_ptr<wgc_direct::SegmentOperations> segments_;
};

/// Builds a SessionFrameHandler on the capture thread (the handler keeps no
/// device: each frame brings its own).
HandlerFactory session_handler_factory(std::shared_ptr<wgc_direct::SegmentOperations> segments,
                                       wgc_direct::CaptureFrameHandlerOptions options = {});

}  // namespace torvex::adapters::recording::capture
