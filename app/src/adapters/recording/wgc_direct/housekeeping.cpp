/*
 * Runs a periodic loop that lets a tick close the open segment under the handler's lock, logs
 * memory use at intervals and turns a failed tick into the session's failure. The tick is passed
 * in as a function; the one built here acts on a segment that has reached its length or on a
 * rotation request. The loop shares the stop flag, the ring state and the handler cell with the
 * rest of the session, and it raises the stop flag itself on failure.
 */
#include "app/src/adapters/recording/wgc_direct/housekeeping.h"

#include <mutex>
#include <string_view>
#include <tuple>

#include "app/src/adapters/recording/capture/session_handler.h"
#include "core/src/log/log.h"
#include "platform/com/com.h"
#include "platform/psapi/psapi.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";

/// Ends the session with `text` as its failure: the clip save and the start
/// answer with it.
void record_failure(const HousekeepingInput& input, const std::string& text) {
  // Both fields change under the ring's lock before waiters are notified, so a woken waiter finds
  // them already set. If the lock yields nothing, the failure text is not stored but the stop flag
  // below is still raised.
  if (auto fields = input.ring->fields.lock()) {
    (*fields)->running = false;
    (*fields)->failure = text;
    input.ring->changed.notify_all();
  }
  input.stop->store(true);
}

void log_memory(const HousekeepingInput& input) {
  constexpr std::uint64_t kMib = 1u << 20;
  // Zeros when the counters cannot be read.
  const auto memory = platform::psapi::get_process_memory_info().value_or(
      platform::psapi::ProcessMemoryCountersEx{});
  std::uint64_t ring_bytes = 0;
  if (auto fields = input.ring->fields.lock()) ring_bytes = (*fields)->ring.total_bytes();
  std::size_t chunks = 0;
  std::uint64_t pcm_bytes = 0;
  // Without an audio store both totals stay zero and are logged as such.
  if (input.audio) std::tie(chunks, pcm_bytes) = input.audio->totals();
  // The divisions round down, so 1,572,864 bytes are logged as 1 MiB.
  TORVEX_INFO(kTarget, "recorder memory", log::display("private_mib", memory.private_usage / kMib),
              log::display("working_set_mib", memory.working_set_size / kMib),
              log::display("peak_private_mib", memory.peak_pagefile_usage / kMib),
              log::display("video_ring_mib", ring_bytes / kMib),
              log::display("audio_pcm_mib", pcm_bytes / kMib),
              log::display("audio_chunks", chunks));
}

}  // namespace

HousekeepingTick segment_housekeeping_tick(std::shared_ptr<SegmentOperations> segments) {
  return [segments = std::move(segments)](
             capture::FrameHandler& frames) -> std::expected<void, std::string> {
    auto* session = dynamic_cast<capture::SessionFrameHandler*>(&frames);
    if (session == nullptr) return {};
    auto& handler = session->handler();
    const auto& context = handler.context();
    bool due = handler.clock().now_steady() - handler.segment().segment_started_at >=
               std::chrono::seconds(context.segment_seconds);
    // The request is consumed only when the segment is not already due by time; otherwise this
    // function leaves the flag set for a later tick.
    if (!due) due = context.rotate_requested->exchange(false);
    if (!due) return {};
    return segments->capture_tick(handler);
  };
}

void run_recorder_housekeeping(HousekeepingInput input, const HousekeepingTick& tick,
                               const HousekeepingTiming& timing) {
  auto last_memory_log = timing.clock->now_steady();
  // A failed initialization returns at once, since only a successful one may be balanced by the
  // uninitialize call at the end.
  if (auto com = platform::com::co_initialize_ex(platform::com::kCoinitMultithreaded); !com) {
    record_failure(input, std::string(kHousekeepingComFailurePrefix) + com.error().text());
    return;
  }
  while (!input.stop->load()) {
    timing.sleeper->sleep_for(kHousekeepingTick);
    // A stop raised during the pause ends the loop without another tick.
    if (input.stop->load()) break;
    std::expected<void, std::string> ticked;
    if (input.handler) {
      // The lock covers the tick alone; memory logging and failure recording take the ring's lock
      // only after this one is released.
      std::lock_guard held(input.handler->mutex);
      if (input.handler->handler) ticked = tick(*input.handler->handler);
    }
    const auto now = timing.clock->now_steady();
    if (now - last_memory_log >= kMemoryLogInterval) {
      log_memory(input);
      last_memory_log = now;
    }
    if (!ticked) {
      record_failure(input, ticked.error());
      // Leaves the loop instead of returning, so that COM is still uninitialized.
      break;
    }
  }
  platform::com::co_uninitialize();
}

}  // namespace torvex::adapters::recording::wgc_direct
