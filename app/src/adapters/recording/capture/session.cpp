/*
 * Stops a running capture in a fixed order: frame registration, pool, session, then the item's
 * Closed registration. The explicit stop and the destructor share the same steps and differ in
 * whether a failure ends the thread. Each object or token is taken out of the capture as it is
 * handled, so the destructor finds nothing left to repeat after an explicit stop.
 */
#include "app/src/adapters/recording/capture/session.h"

#include "capture/thread_end.h"

namespace torvex::adapters::recording::capture {
namespace {

// One stop step: a failure ends the thread when `strict`, else is ignored.
template <class R>
void step(const R& result, bool strict, const char* message) {
  if (!result && strict) ::torvex::capture::end_thread_abnormally(message);
}

void stop(WgcCapture& capture, bool strict) {
  if (auto pool = std::exchange(capture.pool, nullptr)) {
    if (capture.frame_arrived_token) {
      step(pool->remove_frame_arrived(*capture.frame_arrived_token), strict,
           "Failed to remove Frame Arrived event handler");
      capture.frame_arrived_token.reset();
    }
    step(pool->close(), strict, "Failed to Close Frame Pool");
  }
  if (auto session = std::exchange(capture.session, nullptr)) {
    step(session->close(), strict, "Failed to Close Capture Session");
  }
  // Moving an optional leaves the source's token engaged, so the item is checked as well.
  if (capture.closed_token && capture.target.item) {
    auto token = *std::exchange(capture.closed_token, std::nullopt);
    step(capture.target.item->remove_closed(token), strict,
         "Failed to remove Capture Session Closed event handler");
  }
}

}  // namespace

WgcCapture::~WgcCapture() { stop(*this, false); }

void stop_capture_session(WgcCapture& capture) { stop(capture, true); }

}  // namespace torvex::adapters::recording::capture
