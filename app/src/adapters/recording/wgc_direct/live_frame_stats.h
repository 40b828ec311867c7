#pragma once
// How the live road keeps up with its source: the frame handler's time per
// frame, the frames lost on the way to the encoder and the encoder's queue.
// Written by the capture thread without a lock; read by anyone through a
// snapshot (the status stays as it is: its keys are a fixed format).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace torvex::adapters::recording::wgc_direct {

struct LiveFrameStats {
  /// Frames handed to the encoder.
  std::uint64_t frames_encoded = 0;
  /// Frames that reached the handler and were not encoded (not newer than
  /// the last one, or early for their paced slot).
  std::uint64_t frames_skipped = 0;
  /// Paced slots between two encoded frames that no frame filled: the
  /// source could not deliver while the capture thread was busy.
  std::uint64_t slots_missed = 0;
  /// The handler's time per frame, median and worst.
  std::chrono::microseconds handler_median{0};
  std::chrono::microseconds handler_max{0};
  /// Pictures the encoder held after the last frame, and the most ever.
  std::uint32_t encoder_queue_depth = 0;
  std::uint32_t encoder_queue_depth_max = 0;

  /// Slots lost in every way: what a viewer misses.
  std::uint64_t dropped() const { return frames_skipped + slots_missed; }
};

class LiveFrameCounters {
 public:
  /// One frame encoded at capture time `time`, `interval` ticks after its
  /// paced slot's predecessor.
  void encoded(std::int64_t time, std::int64_t interval, std::uint32_t queue_depth);
  void skipped() { skipped_.fetch_add(1, std::memory_order_relaxed); }
  /// The handler's whole call for one frame.
  void handled(std::chrono::nanoseconds spent);
  /// The pacing starts again (a capture switch): no gap across it.
  void restart() { last_time_.store(kNoTime, std::memory_order_relaxed); }

  LiveFrameStats snapshot() const;

 private:
  static constexpr std::int64_t kNoTime = INT64_MIN;
  // 100-us buckets up to 50 ms; the last one holds everything longer.
  static constexpr std::size_t kBuckets = 501;

  std::atomic<std::uint64_t> encoded_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::int64_t> last_time_{kNoTime};
  std::atomic<std::int64_t> max_ns_{0};
  std::atomic<std::uint32_t> depth_{0};
  std::atomic<std::uint32_t> depth_max_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
};

}  // namespace torvex::adapters::recording::wgc_direct
