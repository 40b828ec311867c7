/*
 * Counts what happens to one source's packets and turns the counts into trace lines. Both public
 * report calls end in report, which logs the counters and then zeroes them, so a line covers only
 * the time since the report before it. The counters are plain integers without a lock, so one
 * thread should own an object.
 */
#include "app/src/adapters/recording/audio/capture_stats.h"

#include <chrono>
#include <limits>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::string_view kCaptureStatsTarget =
    "torvex_desktop_lib::adapters::recording::audio::capture";
constexpr std::string_view kPeriodic = "audio capture source stats";
constexpr std::string_view kFinal = "audio capture source final stats";

}  // namespace

// The first interval runs from construction. The clock is held by reference and must outlive this
// object.
CaptureSourceStats::CaptureSourceStats(std::string source_id, std::string label,
                                       platform::clock::Clock& clock)
    : source_id_(std::move(source_id)),
      label_(std::move(label)),
      clock_(clock),
      last_report_(clock.now_steady()) {}

void CaptureSourceStats::bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void CaptureSourceStats::report_if_due() {
  if (clock_.now_steady() - last_report_ >= std::chrono::seconds(10)) report(false);
}

void CaptureSourceStats::report_final() { report(true); }

void CaptureSourceStats::report(bool final) {
  // With all counters at zero nothing is logged, not even for the final report.
  const bool any = packets != 0 || silent_packets != 0 || timestamp_errors != 0 ||
                   discontinuities != 0 || repaired_timestamps != 0 || queue_drops != 0 ||
                   duplicate_capture_drops != 0;
  if (any) {
    // Both kinds of report share one message and differ only in the event field. total_queue_drops
    // is the process-wide sum and is not reset below.
    TORVEX_TRACE(kCaptureStatsTarget, kPeriodic, log::display("source_id", source_id_),
                 log::display("label", label_), log::display("packets", packets),
                 log::display("silent_packets", silent_packets),
                 log::display("timestamp_errors", timestamp_errors),
                 log::display("discontinuities", discontinuities),
                 log::display("repaired_timestamps", repaired_timestamps),
                 log::display("queue_drops", queue_drops),
                 log::display("duplicate_capture_drops", duplicate_capture_drops),
                 log::display("total_queue_drops", total_queue_drops().load()),
                 log::display("event", final ? kFinal : kPeriodic));
  }
  // The reset also runs when nothing was logged, so a quiet interval still restarts the 10 s wait.
  packets = silent_packets = timestamp_errors = discontinuities = repaired_timestamps =
      queue_drops = duplicate_capture_drops = 0;
  last_report_ = clock_.now_steady();
}

}  // namespace torvex::adapters::recording::audio
