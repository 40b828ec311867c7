#pragma once
// Recorder-clock start times of captured packets: device positions are
// trusted unless flagged, missing or behind the previous packet's end, and
// then the packet is placed where the timeline expects it.

#include <cstdint>
#include <functional>
#include <optional>

namespace torvex::adapters::recording::audio {

/// Timestamp state of one capture loop.
struct PacketTimeline {
  bool stamped_any = false;
  std::int64_t expected_start = 0;
};

struct PacketStamp {
  std::int64_t start = 0;
  /// 0 device time kept; 1 repaired after a flag or missing time; 2 first
  /// packet without device time; 3 moved to the previous packet's end.
  int code = 0;
};

/// Stamps one packet of `frames` frames at performance-counter position
/// `qpc_position` with buffer `flags`, and moves the expected start on.
/// `now` (the recorder clock, 0 when it has no value) is read only for a
/// first packet that needs it.
PacketStamp stamp_packet(PacketTimeline& timeline, std::uint64_t qpc_position, std::uint32_t flags,
                         std::uint32_t frames,
                         const std::function<std::optional<std::int64_t>()>& now);

}  // namespace torvex::adapters::recording::audio
