/*
 * Turns the capture timestamps of the selected ring segments into per-frame durations and an
 * overall time range. Timestamps from all segments are first joined in segment order, so intervals
 * also span segment borders. They are used only when there is exactly one per access unit;
 * otherwise every frame gets the same length from a fallback rate. Saturating arithmetic and lower
 * limits keep durations and ranges positive even when timestamps repeat or run backwards.
 */
#include "app/src/adapters/recording/muxer/cadence.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/mux_error.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

// One tick is 100 ns.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::vector<std::int64_t> selection_timestamps(std::span<const RingSegment> segments) {
  std::size_t count = 0;
  for (const auto& s : segments) count += s.frame_timestamps.size();
  std::vector<std::int64_t> out;
  out.reserve(count);
  for (const auto& s : segments) {
    out.insert(out.end(), s.frame_timestamps.begin(), s.frame_timestamps.end());
  }
  return out;
}

// A float the way a structure's debug text shows it: shortest round-trip
// digits, and always a fraction or exponent ("10.0", not "10").
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // The "n" in the set leaves "nan" and "inf" without a suffix.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_text(const Mp4FrameCadence& cadence) {
  return fmt::format(
      "Mp4FrameCadence {{ sample_count: {}, duration_seconds: {}, median_frame_seconds: {} }}",
      cadence.sample_count, float_text(cadence.duration_seconds),
      float_text(cadence.median_frame_seconds));
}

std::uint32_t fallback_frame_rate(std::uint64_t access_units, std::uint32_t window_seconds,
                                  std::uint32_t last_segment_fps) {
  if (access_units > kU32Max) return std::max<std::uint32_t>(last_segment_fps, 1);
  const std::uint64_t seconds = std::max<std::uint32_t>(window_seconds, 1);
  // Adding half the divisor rounds to the nearest rate: 299 units over 10 seconds give 304 / 10 =
  // 30, where plain division would give 29.
  const std::uint64_t rate = (access_units + seconds / 2) / seconds;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rate, 1, kU32Max));
}

MuxTiming frame_cadence(std::span<const RingSegment> segments, std::size_t access_units,
                        std::uint32_t fallback_rate) {
  // The rate is used both as a divisor and as the timescale, so it must not be 0.
  const std::uint32_t rate = std::max<std::uint32_t>(fallback_rate, 1);
  const std::vector<std::int64_t> stamps = selection_timestamps(segments);
  MuxTiming timing;
  const std::size_t n = access_units;
  // With a differing count there is no telling which timestamp belongs to which frame, so none of
  // them is used.
  if (n != 0 && stamps.size() == n) {
    timing.timescale = kVideoTimescale;
    timing.durations.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t delta;
      if (i + 1 < n) {
        delta = base::sat_sub(stamps[i + 1], stamps[i]);
      } else if (n > 1) {
        // The last frame has no successor and repeats the interval before it.
        delta = base::sat_sub(stamps[i], stamps[i - 1]);
      } else {
        delta = kTicksPerSecond / rate;
      }
      // Zero and negative intervals, from repeated or reordered timestamps, become one tick.
      if (delta < 2) delta = 1;
      // The 128-bit product can't overflow even for a saturated delta. Half the divisor is added
      // to round to the nearest timescale unit, and the result is then held between 1 and the
      // 32-bit maximum.
      const __int128 ticks =
          (static_cast<__int128>(delta) * kVideoTimescale + kTicksPerSecond / 2) / kTicksPerSecond;
      timing.durations.push_back(
          ticks == 0 ? 1 : static_cast<std::uint32_t>(std::min<__int128>(ticks, kU32Max)));
    }
    return timing;
  }
  if (!stamps.empty()) {
    TORVEX_DEBUG(
        kLogTarget,
        "falling back to CFR mux timing because sidecar WGC timestamp count did not match parsed "
        "frames",
        log::display("timestamp_count", stamps.size()), log::display("frame_count", n));
  }
  timing.timescale = rate;
  // With the timescale equal to the rate, a duration of 1 is exactly one frame.
  timing.durations.assign(n, 1);
  return timing;
}

std::optional<TimeRange> segment_time_range(const ClipSelection& selection) {
  // A non-empty window wins over the timestamps, which serve only when the window is empty or
  // reversed.
  if (selection.window_start < selection.window_end) {
    return TimeRange{selection.window_start, selection.window_end};
  }
  const std::vector<std::int64_t> stamps = selection_timestamps(selection.segments);
  if (stamps.empty()) return std::nullopt;
  const std::int64_t start = stamps.front();
  const std::int64_t last = stamps.back();
  std::int64_t step;
  if (stamps.size() == 1) {
    const std::uint32_t fps = selection.segments.back().fps;
    step = std::max<std::int64_t>(kTicksPerSecond / std::max<std::uint32_t>(fps, 1), 1);
  } else {
    // The end lies one frame interval past the last timestamp, so that frame is covered in full.
    // Stamps 0, 166667 and 333334 give a step of 166667 and an end of 500001.
    step = base::sat_sub(last, stamps[stamps.size() - 2]);
    if (step < 2) step = 1;
  }
  std::int64_t end = base::sat_add(last, step);
  const std::int64_t min_end = base::sat_add(start, std::int64_t{1});
  // If the last timestamp lies before the first, the range still spans at least one tick.
  if (end < min_end) end = min_end;
  return TimeRange{start, end};
}

std::int64_t saturating_end_time(std::int64_t start, std::int64_t duration) {
  // A negative duration counts as 0, so the end never precedes the start.
  return base::sat_add(start, std::max<std::int64_t>(duration, 0));
}

}  // namespace torvex::adapters::recording::muxer
