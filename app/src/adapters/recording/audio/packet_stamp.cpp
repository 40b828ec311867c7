/*
 * Gives each captured packet a start time and remembers where the next one should begin. The
 * device position is used when it is usable, otherwise the expected start, or the clock for a
 * first packet. The timeline is shared by successive calls, so packets of a loop must be stamped
 * in capture order.
 */
#include "app/src/adapters/recording/audio/packet_stamp.h"

#include <limits>

#include "core/src/base/saturating.h"
#include "platform/wasapi/wasapi.h"

namespace torvex::adapters::recording::audio {

PacketStamp stamp_packet(PacketTimeline& timeline, std::uint64_t qpc_position, std::uint32_t flags,
                         std::uint32_t frames,
                         const std::function<std::optional<std::int64_t>()>& now) {
  using namespace platform::wasapi;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped first, since a larger unsigned value would turn negative as int64.
  const auto p = static_cast<std::int64_t>(qpc_position > kMax ? kMax : qpc_position);
  const bool timestamp_error = (flags & kBufferFlagsTimestampError) != 0;
  // A timestamp error outranks a discontinuity, because the position cannot be used then.
  const bool discontinuity = (flags & kBufferFlagsDataDiscontinuity) != 0 && !timestamp_error;
  const std::int64_t e = timeline.expected_start;

  PacketStamp stamp;
  if (!timeline.stamped_any) {
    auto clock_now = [&] { return now().value_or(0); };
    if (discontinuity) {
      stamp = p != 0 ? PacketStamp{p, 1} : PacketStamp{clock_now(), 2};
    } else if (timestamp_error) {
      stamp = {clock_now(), 1};
    } else {
      stamp = p != 0 ? PacketStamp{p, 0} : PacketStamp{clock_now(), 2};
    }
  } else if (discontinuity) {
    // After a discontinuity the device position is taken even when it lies before the expected
    // start.
    stamp = p != 0 ? PacketStamp{p, 1} : PacketStamp{e, 1};
  } else if (timestamp_error || p == 0) {
    stamp = {e, 1};
  } else {
    stamp = p >= e ? PacketStamp{p, 0} : PacketStamp{e, 3};
  }
  timeline.stamped_any = true;
  // 480 frames advance by 100,000 ticks. Fractions are cut off: 500 frames give 104,166.
  const std::uint64_t advance = static_cast<std::uint64_t>(frames) * 10'000'000u / 48'000u;
  timeline.expected_start =
      base::sat_add(stamp.start, static_cast<std::int64_t>(advance > kMax ? kMax : advance));
  return stamp;
}

}  // namespace torvex::adapters::recording::audio
