#pragma once
// The recorder housekeeping thread of one session: every 250 ms it closes
// the open segment when it is due even if no frame arrives (so rotation,
// forced rotation and the no-frame watchdog run while the source is
// silent), ends the session when a tick fails, and logs the recorder's
// memory once a minute. It holds only the session's shared parts, never the
// session itself, and ends by itself once the stop flag is raised.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/capture/handler.h"
#include "app/src/adapters/recording/wgc_direct/segment_operations.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"
#include "platform/clock/clock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kHousekeepingThreadName = "torvex-segment-worker";
inline constexpr std::chrono::milliseconds kHousekeepingTick{250};
inline constexpr std::chrono::seconds kMemoryLogInterval{60};
inline constexpr std::string_view kHousekeepingComFailurePrefix =
    "Segment worker COM initialization failed: ";

/// The session parts the thread works on.
struct HousekeepingInput {
  std::shared_ptr<SegmentRingState> ring;
  std::shared_ptr<std::atomic<bool>> stop;
  capture::SharedHandlerCell handler;
  /// Absent for a video-only session.
  std::shared_ptr<audio::AudioChunkStore> audio;
};

/// Runs with the handler's lock held: closes the open segment when it is
/// due; an error ends the session.
using HousekeepingTick = std::function<std::expected<void, std::string>(capture::FrameHandler&)>;

/// The session frame handler's tick: `capture_tick` of `segments` when the
/// segment clock reached the segment length or a rotation was requested
/// (the request is consumed). Other handlers are left alone.
HousekeepingTick segment_housekeeping_tick(std::shared_ptr<SegmentOperations> segments);

struct HousekeepingTiming {
  /// Memory-log times.
  std::shared_ptr<platform::clock::Clock> clock;
  /// The 250 ms pause between ticks.
  std::shared_ptr<platform::clock::Sleeper> sleeper;
};

/// The thread body. Returns once the stop flag is raised, after a failed
/// tick (recorded as the session's failure) or when COM cannot start.
void run_recorder_housekeeping(HousekeepingInput input, const HousekeepingTick& tick,
                               const HousekeepingTiming& timing);

}  // namespace torvex::adapters::recording::wgc_direct
