#pragma once
// The earliest start of any queued clip window, shared by the clip queue
// (writer) and the audio store (reader): audio pruning never passes it.

#include <atomic>
#include <cstdint>
#include <limits>

namespace torvex::recording {

/// The value that means "no clip queued".
inline constexpr std::int64_t kNoPendingClipWindow = std::numeric_limits<std::int64_t>::max();

/// Process-wide recorder time; kNoPendingClipWindow when nothing is queued.
std::atomic<std::int64_t>& pending_clip_window_start();

}  // namespace torvex::recording
