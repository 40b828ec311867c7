#pragma once
// The session record behind the "ring buffer state" lock: the segment ring
// with the capture's failure text, scaling facts and readiness flags. Shared
// by the session, the capture handler and the housekeeping thread; waiters
// on `changed` are woken after every push, failure record and drain.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/ring_segment.h"
#include "app/src/adapters/recording/wgc_direct/live_frame_stats.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "app/src/records/results_recording.h"
#include "core/src/base/poison_lock.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kRingBufferStateLock = "ring buffer state";

struct SegmentRingFields {
  SegmentRing ring;
  /// The capture's fatal failure; the clip save answers with it.
  std::optional<std::string> failure;
  /// None until the first scaling facts.
  std::optional<records::CaptureDiagnostics> diagnostics;
  /// When the newest segment was pushed; none before the first.
  std::optional<platform::clock::SteadyTime> last_segment_at;
  bool running = true;
  /// Set by the first push; never cleared.
  bool output_ready = false;
};

struct SegmentRingState {
  base::PoisonLock<SegmentRingFields> fields{std::string(kRingBufferStateLock),
                                             SegmentRingFields{}};
  std::condition_variable changed;
  /// The capture thread's per-frame figures; no lock.
  LiveFrameCounters live;
};

/// Pushes a finalised segment under the lock, deletes the evicted files
/// (errors ignored: RAM segments have none) and wakes the waiters. A
/// poisoned lock drops the segment and gives "ring buffer state lock
/// poisoned".
std::expected<void, std::string> push_segment(SegmentRingState& state, RingSegment segment,
                                              std::uint32_t duration_seconds,
                                              const RingLimits& limits,
                                              platform::clock::SteadyTime now);

/// Empties the ring and deletes its files, whatever failure is recorded.
std::expected<void, std::string> drain_segments(SegmentRingState& state);

/// Seconds held by the ring, for the status.
std::expected<std::uint32_t, std::string> ring_buffered_seconds(SegmentRingState& state);

}  // namespace torvex::adapters::recording::wgc_direct
