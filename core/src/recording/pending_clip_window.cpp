/*
 * Holds one atomic for the process, created on first call as kNoPendingClipWindow.
 */
#include "core/src/recording/pending_clip_window.h"

namespace torvex::recording {

std::atomic<std::int64_t>& pending_clip_window_start() {
  static std::atomic<std::int64_t> value{kNoPendingClipWindow};
  return value;
}

}  // namespace torvex::recording
