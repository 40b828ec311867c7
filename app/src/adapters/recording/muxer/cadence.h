#pragma once
// Sample timing from capture timestamps: per-frame durations in a 90 kHz
// timescale (constant rate when the stamps do not match the pictures), the
// time span of a selection, and packet end times.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/clip_selection.h"

namespace torvex::adapters::recording::muxer {

inline constexpr std::uint32_t kVideoTimescale = 90000;

struct MuxTiming {
  std::uint32_t timescale = 1;
  /// One per access unit, decode order, each at least 1.
  std::vector<std::uint32_t> durations;
};

/// 100-ns recorder-clock ticks, end after start.
struct TimeRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const TimeRange&) const = default;
};

/// Timing summary of an existing MP4's video track.
struct Mp4FrameCadence {
  std::uint64_t sample_count = 0;
  double duration_seconds = 0;
  double median_frame_seconds = 0;
};

/// "Mp4FrameCadence { sample_count: 600, duration_seconds: 10.0, ... }".
std::string debug_text(const Mp4FrameCadence& cadence);

/// Access units per window second, rounded half up, at least 1; the last
/// segment's rate for counts beyond 32 bits.
std::uint32_t fallback_frame_rate(std::uint64_t access_units, std::uint32_t window_seconds,
                                  std::uint32_t last_segment_fps);

/// Durations from the selection's capture timestamps when there is one per
/// access unit; otherwise constant rate at `fallback_rate`.
MuxTiming frame_cadence(std::span<const RingSegment> segments, std::size_t access_units,
                        std::uint32_t fallback_rate);

/// The requested window, else first frame to last frame plus one frame step;
/// none without timestamps.
std::optional<TimeRange> segment_time_range(const ClipSelection& selection);

/// start + max(duration, 0), saturating.
std::int64_t saturating_end_time(std::int64_t start, std::int64_t duration);

}  // namespace torvex::adapters::recording::muxer
