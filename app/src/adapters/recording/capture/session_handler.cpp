/*
 * Adapts the session's frame handler and its segment operations to the interface the capture
 * threads call. Frames, closing and pacing go to the wrapped handler, while segment changes go to
 * the segment operations with that handler as their argument. Errors from both are rewrapped as
 * the capture layer's HandlerError. The factory at the end builds the pair for a capture thread.
 */
#include "app/src/adapters/recording/capture/session_handler.h"

namespace torvex::adapters::recording::capture {
namespace {

std::expected<void, HandlerError> as_handler_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(HandlerError{std::move(r.error())});
  return {};
}

}  // namespace

std::expected<void, HandlerError> SessionFrameHandler::on_captured_frame(
    wgc_direct::CaptureFrame& frame, CaptureControl& control) {
  wgc_direct::CaptureControl inner;
  auto handled = handler_->on_captured_frame(frame, inner);
  // Copied before the error check, so a halt request gets through even when the frame failed. The
  // flag is only raised here, never cleared.
  if (inner.halt.load()) control.stop = true;
  if (!handled) return std::unexpected(HandlerError{handled.error().text});
  return {};
}

std::expected<void, HandlerError> SessionFrameHandler::on_capture_closed() {
  auto closed = handler_->on_capture_closed();
  if (!closed) return std::unexpected(HandlerError{closed.error().text});
  return {};
}

const wgc_direct::CaptureHandlerContext& SessionFrameHandler::context() const {
  return handler_->context();
}

std::uint64_t SessionFrameHandler::frames_in_open_segment() const {
  return handler_->segment().frames_in_segment;
}

std::expected<void, HandlerError> SessionFrameHandler::finish_session_encoder() {
  return as_handler_result(segments_->finish_session_encoder(*handler_));
}

std::expected<void, HandlerError> SessionFrameHandler::discard_open_segment() {
  // No failure is reported from this step; the caller gets success each time.
  segments_->discard_open_segment(*handler_);
  return {};
}

std::expected<void, HandlerError> SessionFrameHandler::open_next_segment() {
  return as_handler_result(segments_->open_next_segment(*handler_));
}

void SessionFrameHandler::clear_replay_ring() { segments_->clear_replay_ring(*handler_); }

void SessionFrameHandler::reset_software_pacing(std::int64_t /*interval*/, std::int64_t /*slack*/) {
  handler_->reset_pacing();
}

HandlerFactory session_handler_factory(std::shared_ptr<wgc_direct::SegmentOperations> segments,
                                       wgc_direct::CaptureFrameHandlerOptions options) {
  // The captures are copied, not moved, into each handler, so the factory can be called again;
  // handlers from one factory share the same segment operations.
  return [segments = std::move(segments), options = std::move(options)](
             wgc_direct::CaptureHandlerContext context, const ::torvex::capture::CaptureDevice&)
             -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
    auto created = wgc_direct::CaptureFrameHandler::create(std::move(context), segments, options);
    // The context has been moved into create by now, so a caller that retries after a failure must
    // supply a new one.
    if (!created) return std::unexpected(HandlerError{created.error()});
    return std::make_unique<SessionFrameHandler>(std::move(*created), segments);
  };
}

}  // namespace torvex::adapters::recording::capture
