/*
 * Wraps the segment ring for use by several threads. Pushing and draining change the ring, delete
 * the files it gave up and wake the waiters, all under one hold of the lock. When the lock cannot
 * be taken, the error is returned and ring and files stay as they were.
 */
#include "app/src/adapters/recording/wgc_direct/segment_ring_state.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace torvex::adapters::recording::wgc_direct {
namespace {

// The error_code overload reports a failed removal without throwing, so one stubborn file does not
// stop the rest from being deleted.
void remove_quietly(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

std::expected<void, std::string> push_segment(SegmentRingState& state, RingSegment segment,
                                              std::uint32_t duration_seconds,
                                              const RingLimits& limits,
                                              platform::clock::SteadyTime now) {
  auto guard = state.fields.lock();
  if (!guard) {
    return std::unexpected(std::move(guard.error()));
  }
  (*guard)->last_segment_at = now;
  // Files go while the lock is held, so a woken waiter finds ring and disk
  // in agreement.
  remove_quietly((*guard)->ring.push(std::move(segment), duration_seconds, limits));
  (*guard)->output_ready = true;
  state.changed.notify_all();
  return {};
}

std::expected<void, std::string> drain_segments(SegmentRingState& state) {
  auto guard = state.fields.lock();
  if (!guard) {
    return std::unexpected(std::move(guard.error()));
  }
  remove_quietly((*guard)->ring.drain_all());
  state.changed.notify_all();
  return {};
}

// Reports the sum of the durations given at push time, not the span of the frame times.
std::expected<std::uint32_t, std::string> ring_buffered_seconds(SegmentRingState& state) {
  return state.fields.with([](SegmentRingFields& f) { return f.ring.total_seconds(); });
}

}  // namespace torvex::adapters::recording::wgc_direct
