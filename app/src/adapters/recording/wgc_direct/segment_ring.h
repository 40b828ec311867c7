#pragma once
// The replay buffer of one recording session: the newest finalised segments
// that fit the buffer length and byte budget, pinned by a queued clip, and
// the selections a clip save cuts from them. No lock of its own: every call
// runs under the session's "ring buffer state" lock.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/ring_segment.h"

namespace torvex::adapters::recording::wgc_direct {

/// Recorder-clock ticks (100 ns) per second.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

/// The time a segment covers: [start, end) on the recorder clock.
struct SegmentTimeSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SegmentTimeSpan&) const = default;
};

/// The span from the first frame to one frame step past the last; none for
/// a segment without frame times.
std::optional<SegmentTimeSpan> segment_time_span(const RingSegment& segment);

/// Bytes the ring counts for a segment: in-memory stream plus every audio
/// chunk (a disk segment's file is not counted).
std::uint64_t segment_bytes(const RingSegment& segment);

/// The pin for a push: none when no clip is queued.
std::optional<std::int64_t> pin_from_pending(std::int64_t pending_clip_window_start);

struct RingLimits {
  /// Buffer length in seconds; 0 counts as 1.
  std::uint32_t target_seconds = 0;
  std::uint64_t byte_budget = 0;
  /// Start of the earliest queued clip window.
  std::optional<std::int64_t> pin;
};

/// The last segment of a selection; an empty selection aborts (the ring
/// never makes one).
const RingSegment& last_segment(const ClipSelection& selection);

class SegmentRing {
 public:
  /// Appends the segment, then evicts from the oldest while the ring is over
  /// its seconds (unless the pin still needs the front and the budget holds)
  /// or over its budget; the newest is never evicted. Returns the evicted
  /// paths, oldest first.
  std::vector<std::filesystem::path> push(RingSegment segment, std::uint32_t duration_seconds,
                                          const RingLimits& limits);

  /// The segments covering `seconds` up to `end_time`; none when the ring is
  /// empty, a segment has no frame times, or nothing starts before end_time.
  std::optional<ClipSelection> select_range(std::uint32_t seconds, std::int64_t end_time) const;
  /// The newest `seconds`: a range selection ending at the newest segment,
  /// or, when that is impossible, whole segments by their durations.
  std::optional<ClipSelection> select_newest(std::uint32_t seconds) const;

  /// Removes every segment; returns their paths, oldest first.
  std::vector<std::filesystem::path> drain_all();

  std::optional<std::int64_t> newest_end_time() const;
  /// True when the ring holds segments and every one has frame times.
  bool all_timed() const;

  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint32_t total_seconds() const { return total_seconds_; }
  std::size_t size() const { return segments_.size(); }
  bool empty() const { return segments_.empty(); }
  /// Oldest first.
  std::vector<std::filesystem::path> paths() const;

 private:
  struct Held {
    RingSegment segment;
    std::uint32_t duration_seconds = 0;
    std::uint64_t bytes = 0;
  };

  void evict_front(std::vector<std::filesystem::path>& evicted);

  std::deque<Held> segments_;
  std::uint64_t total_bytes_ = 0;
  std::uint32_t total_seconds_ = 0;
};

}  // namespace torvex::adapters::recording::wgc_direct
