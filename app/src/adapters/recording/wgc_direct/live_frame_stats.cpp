/*
 * Collects frame statistics in relaxed atomics and copies them out on request. Frame times yield
 * the number of missed slots, and handling times go into a histogram from which the snapshot
 * estimates a median. The counters are read one by one, so a snapshot taken during recording may
 * mix values from neighbouring frames.
 */
#include "app/src/adapters/recording/wgc_direct/live_frame_stats.h"

#include <algorithm>

namespace torvex::adapters::recording::wgc_direct {

void LiveFrameCounters::encoded(std::int64_t time, std::int64_t interval,
                                std::uint32_t queue_depth) {
  encoded_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t last = last_time_.exchange(time, std::memory_order_relaxed);
  // The first frame has no predecessor, and a zero interval or a time that does not advance gives
  // no usable gap.
  if (last != kNoTime && interval > 0 && time > last) {
    // Slots are whole intervals apart; half an interval of jitter is none.
    const std::int64_t slots = (time - last + interval / 2) / interval;
    // With an interval of 166,667, a gap of 500,000 rounds to 3 slots, so 2 were missed; a gap of
    // 240,000 rounds to 1 and counts none.
    if (slots > 1) {
      missed_.fetch_add(static_cast<std::uint64_t>(slots - 1), std::memory_order_relaxed);
    }
  }
  depth_.store(queue_depth, std::memory_order_relaxed);
  if (queue_depth > depth_max_.load(std::memory_order_relaxed)) {
    depth_max_.store(queue_depth, std::memory_order_relaxed);
  }
}

void LiveFrameCounters::handled(std::chrono::nanoseconds spent) {
  const std::int64_t ns = std::max<std::int64_t>(spent.count(), 0);
  // Buckets are 100 µs wide: 250,000 ns lands in bucket 2. The last bucket also takes everything
  // longer.
  const auto bucket = std::min<std::size_t>(static_cast<std::size_t>(ns / 100'000), kBuckets - 1);
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  if (ns > max_ns_.load(std::memory_order_relaxed)) {
    max_ns_.store(ns, std::memory_order_relaxed);
  }
}

LiveFrameStats LiveFrameCounters::snapshot() const {
  LiveFrameStats stats;
  stats.frames_encoded = encoded_.load(std::memory_order_relaxed);
  stats.frames_skipped = skipped_.load(std::memory_order_relaxed);
  stats.slots_missed = missed_.load(std::memory_order_relaxed);
  stats.handler_max = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::nanoseconds(max_ns_.load(std::memory_order_relaxed)));
  stats.encoder_queue_depth = depth_.load(std::memory_order_relaxed);
  stats.encoder_queue_depth_max = depth_max_.load(std::memory_order_relaxed);
  std::array<std::uint64_t, kBuckets> counts{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
    // Summing the copied counts keeps the total consistent with them even if the live buckets move
    // on.
    total += counts[i];
  }
  // The median bucket's middle.
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets && total > 0; ++i) {
    seen += counts[i];
    // With counts 1, 2, 2 the total is 5; bucket 1 brings the running sum to 3, and 6 >= 5 gives a
    // median of 150 µs.
    if (seen * 2 >= total) {
      stats.handler_median = std::chrono::microseconds(static_cast<std::int64_t>(i) * 100 + 50);
      break;
    }
  }
  return stats;
}

}  // namespace torvex::adapters::recording::wgc_direct
