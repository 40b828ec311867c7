/*
 * Holds recent finalised segments in age order and cuts clips from them. A push adds the segment's
 * seconds and bytes to running totals, then evicts from the front until the limits hold; the paths
 * of evicted or drained segments go back to the caller, since nothing here deletes files.
 * Selections work on time spans derived from frame timestamps and fall back to plain durations
 * when those cannot answer. Sums and differences of times and totals saturate or stop at zero
 * instead of wrapping, so extreme input cannot turn a large total into a small one.
 */
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? kI64Max : kI64Min;
  }
  return out;
}

// Subtraction that overflows with a negative b has run past the maximum, with a positive b past
// the minimum; hence the reversed test compared with sat_add.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? kI64Max : kI64Min;
  }
  return out;
}

template <class U>
U sat_add_unsigned(U a, U b) {
  U out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<U>::max() : out;
}

template <class U>
U floor_sub(U a, U b) {
  return a > b ? a - b : U{0};
}

std::uint64_t chunk_bytes(const std::vector<audio::AacPacket>& chunks) {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) {
    if (chunk.bytes) {
      total = sat_add_unsigned<std::uint64_t>(total, chunk.bytes->size());
    }
  }
  return total;
}

// Rounds up and never gives 0: 15,000,000 ticks become 24,999,999 / 10,000,000 = 2 seconds, while
// 1 tick, zero and negative lengths all give 1.
std::uint32_t ceil_seconds(std::int64_t ticks) {
  const std::int64_t seconds = sat_add(ticks, kTicksPerSecond - 1) / kTicksPerSecond;
  if (seconds < 2) {
    return 1;
  }
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Reads the first and last times by position, without searching for the smallest and largest. The
// last frame is assumed to last as long as the step before it: times 0 and 166,666 give the span
// [0, 333,332). A lone frame uses the frame rate instead, 166,666 ticks at 60 fps, with a rate of
// 0 counted as 1.
std::optional<SegmentTimeSpan> segment_time_span(const RingSegment& segment) {
  const auto& times = segment.frame_timestamps;
  if (times.empty()) {
    return std::nullopt;
  }
  const std::int64_t first = times.front();
  const std::int64_t last = times.back();
  std::int64_t step = 0;
  if (times.size() == 1) {
    step = static_cast<std::int64_t>(10'000'000U / std::max<std::uint32_t>(segment.fps, 1));
  } else {
    step = sat_sub(last, times[times.size() - 2]);
  }
  // Identical or reordered times still give the last frame a duration.
  step = std::max<std::int64_t>(step, 1);
  // Comparing with first + 1 keeps the span from being empty or reversed when the last time lies
  // before the first.
  return SegmentTimeSpan{first, std::max(sat_add(first, 1), sat_add(last, step))};
}

std::uint64_t segment_bytes(const RingSegment& segment) {
  std::uint64_t total = chunk_bytes(segment.audio_chunks);
  for (const auto& group : segment.audio_groups) {
    total = sat_add_unsigned(total, chunk_bytes(group.chunks));
  }
  if (segment.memory) {
    total = sat_add_unsigned<std::uint64_t>(total, segment.memory->size());
  }
  return total;
}

std::optional<std::int64_t> pin_from_pending(std::int64_t pending_clip_window_start) {
  if (pending_clip_window_start == ::torvex::recording::kNoPendingClipWindow) {
    return std::nullopt;
  }
  return pending_clip_window_start;
}

const RingSegment& last_segment(const ClipSelection& selection) {
  if (selection.segments.empty()) {
    std::fputs("clip selections always contain at least one segment\n", stderr);
    std::abort();
  }
  return selection.segments.back();
}

// The new segment counts before eviction starts. With a target of 30 and segments of 10 seconds,
// the fourth push makes 40, drops the oldest and stops at 30, because a total equal to the target
// is allowed.
std::vector<std::filesystem::path> SegmentRing::push(RingSegment segment,
                                                     std::uint32_t duration_seconds,
                                                     const RingLimits& limits) {
  const std::uint64_t bytes = segment_bytes(segment);
  total_seconds_ = sat_add_unsigned(total_seconds_, duration_seconds);
  total_bytes_ = sat_add_unsigned(total_bytes_, bytes);
  segments_.push_back(Held{std::move(segment), duration_seconds, bytes});

  const std::uint32_t target = std::max<std::uint32_t>(limits.target_seconds, 1);
  std::vector<std::filesystem::path> evicted;
  // Stopping at one segment keeps the newest even when it alone exceeds both limits.
  while (segments_.size() >= 2) {
    const bool within_budget = total_bytes_ <= limits.byte_budget;
    if (total_seconds_ > target) {
      if (limits.pin && within_budget) {
        // The pending clip still needs the front segment; the budget allows it.
        const auto span = segment_time_span(segments_.front().segment);
        // Span ends are exclusive, so a pin equal to the front's end no longer needs it. A front
        // without frame times cannot hold the pin and is evicted. Once the byte budget is exceeded
        // the pin is not consulted at all.
        if (span && *limits.pin < span->end) {
          break;
        }
      }
    } else if (within_budget) {
      break;
    }
    evict_front(evicted);
  }
  return evicted;
}

// Subtracts the figures stored at push time rather than measuring the segment again, so what was
// added is what is removed. The caller must make sure the ring is not empty.
void SegmentRing::evict_front(std::vector<std::filesystem::path>& evicted) {
  Held& front = segments_.front();
  total_seconds_ = floor_sub(total_seconds_, front.duration_seconds);
  total_bytes_ = floor_sub(total_bytes_, front.bytes);
  evicted.push_back(std::move(front.segment.path));
  segments_.pop_front();
}

// With segments covering 0-10, 10-20 and 20-30 seconds, a request for 15 seconds ending at 30
// gives a window of 15 to 30, picks the last two segments, and sets clip_start to 10, leaving 5
// seconds of lead-in before the window.
std::optional<ClipSelection> SegmentRing::select_range(std::uint32_t seconds,
                                                       std::int64_t end_time) const {
  if (segments_.empty()) {
    return std::nullopt;
  }
  std::vector<SegmentTimeSpan> spans;
  spans.reserve(segments_.size());
  for (const auto& held : segments_) {
    const auto span = segment_time_span(held.segment);
    // One untimed segment refuses the whole range, because its place relative to the window is
    // unknown.
    if (!span) {
      return std::nullopt;
    }
    spans.push_back(*span);
  }

  const std::int64_t window =
      static_cast<std::int64_t>(std::max<std::uint32_t>(seconds, 1)) * kTicksPerSecond;
  std::optional<std::size_t> last;
  // The decrement sits in the condition so the unsigned index visits 0 and then stops without
  // wrapping.
  for (std::size_t i = spans.size(); i-- > 0;) {
    if (spans[i].start < end_time) {
      last = i;
      break;
    }
  }
  if (!last) {
    return std::nullopt;
  }

  ClipSelection selection;
  selection.window_end = std::min(spans[*last].end, end_time);
  selection.window_start = std::max(sat_sub(selection.window_end, window), spans.front().start);
  std::size_t first = *last;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // A segment ending exactly where the window starts contributes nothing and is skipped.
    if (spans[i].end > selection.window_start) {
      first = i;
      break;
    }
  }
  // Spans that are out of order could put the first match after the last segment; the clamp keeps
  // the range below non-empty.
  first = std::min(first, *last);

  for (std::size_t i = first; i <= *last; ++i) {
    selection.segments.push_back(segments_[i].segment);
  }
  selection.clip_start = spans[first].start;
  // A window that opens in a gap between segments starts at the next
  // segment's keyframe: the clip writer cannot start before its first frame.
  selection.window_start = std::max(selection.window_start, selection.clip_start);
  // Computed after the start was moved, so a gap shortens the reported length: a window of 15
  // seconds that opens 4.2 seconds before the next segment reports 11.
  selection.output_seconds = ceil_seconds(sat_sub(selection.window_end, selection.window_start));
  return selection;
}

std::optional<ClipSelection> SegmentRing::select_newest(std::uint32_t seconds) const {
  const std::uint32_t want = std::max<std::uint32_t>(seconds, 1);
  if (const auto end = newest_end_time()) {
    if (auto selection = select_range(seconds, *end)) {
      return selection;
    }
  }
  if (segments_.empty()) {
    return std::nullopt;
  }
  // Untimed segments: whole segments by duration, newest first.
  ClipSelection selection;
  std::uint32_t sum = 0;
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    selection.segments.push_back(it->segment);
    sum = sat_add_unsigned(sum, it->duration_seconds);
    // Whole segments are taken, so the result can exceed the request: 15 seconds from segments of
    // 10 selects two and reports 20.
    if (sum >= want) {
      break;
    }
  }
  std::reverse(selection.segments.begin(), selection.segments.end());
  selection.window_start = 0;
  selection.window_end = 0;
  selection.clip_start = 0;
  selection.output_seconds = sum;
  return selection;
}

std::vector<std::filesystem::path> SegmentRing::drain_all() {
  std::vector<std::filesystem::path> drained;
  drained.reserve(segments_.size());
  for (auto& held : segments_) {
    drained.push_back(std::move(held.segment.path));
  }
  segments_.clear();
  total_bytes_ = 0;
  total_seconds_ = 0;
  return drained;
}

std::optional<std::int64_t> SegmentRing::newest_end_time() const {
  if (segments_.empty()) {
    return std::nullopt;
  }
  const auto span = segment_time_span(segments_.back().segment);
  if (!span) {
    return std::nullopt;
  }
  return span->end;
}

bool SegmentRing::all_timed() const {
  return !segments_.empty() && std::all_of(segments_.begin(), segments_.end(), [](const Held& h) {
    return !h.segment.frame_timestamps.empty();
  });
}

std::vector<std::filesystem::path> SegmentRing::paths() const {
  std::vector<std::filesystem::path> out;
  out.reserve(segments_.size());
  for (const auto& held : segments_) {
    out.push_back(held.segment.path);
  }
  return out;
}

}  // namespace torvex::adapters::recording::wgc_direct
