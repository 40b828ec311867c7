/*
 * Builds a session context whose lock, flags and ring state are newly made, so it shares them with
 * no earlier session; the other fields keep their defaults for the caller to fill.
 */
#include "app/src/adapters/recording/wgc_direct/context.h"

namespace torvex::adapters::recording::wgc_direct {

CaptureHandlerContext CaptureHandlerContext::with_fresh_shared_state() {
  CaptureHandlerContext context;
  context.native_encoder_decision =
      std::make_shared<base::PoisonLock<bool>>(std::string(kNativeEncoderDecisionLock), false);
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.rotate_requested = std::make_shared<std::atomic<bool>>(false);
  context.ring = std::make_shared<SegmentRingState>();
  return context;
}

}  // namespace torvex::adapters::recording::wgc_direct
