#pragma once
// Per-source counters of a capture thread, logged every 10 s of the process
// clock when any is non-zero, and once more when the capture ends.

#include <cstdint>
#include <string>

#include "platform/clock/clock.h"

namespace torvex::adapters::recording::audio {

class CaptureSourceStats {
 public:
  CaptureSourceStats(std::string source_id, std::string label, platform::clock::Clock& clock);

  std::uint64_t packets = 0;
  std::uint64_t silent_packets = 0;
  std::uint64_t timestamp_errors = 0;
  std::uint64_t discontinuities = 0;
  std::uint64_t repaired_timestamps = 0;
  std::uint64_t queue_drops = 0;
  /// Duplicates are dropped at save time; always 0 here.
  std::uint64_t duplicate_capture_drops = 0;

  /// Adds one with saturation.
  static void bump(std::uint64_t& counter);

  /// The periodic report once 10 s have passed since the last one.
  void report_if_due();
  /// The final report.
  void report_final();

 private:
  void report(bool final);

  std::string source_id_;
  std::string label_;
  platform::clock::Clock& clock_;
  platform::clock::SteadyTime last_report_;
};

}  // namespace torvex::adapters::recording::audio
