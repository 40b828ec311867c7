#pragma once
// Simulation controls of the AAC encoder transform and the COM apartment
// calls around it: failure points and output-sample quirks.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::sim::media_foundation {

/// What the AAC encoder transform does wrong. All off: a well-behaved one.
struct AacScript {
  std::optional<Hresult> co_initialize_failure;
  /// CoCreateInstance; 0: success without an object.
  std::optional<Hresult> create_failure;
  std::optional<Hresult> output_type_failure;
  std::optional<Hresult> input_type_failure;
  std::optional<Hresult> begin_streaming_failure;
  std::optional<Hresult> drain_failure;
  /// ProcessInput fails from call number `process_input_failure_at` on (0-based).
  std::optional<Hresult> process_input_failure;
  std::uint32_t process_input_failure_at = 0;
  std::optional<Hresult> process_output_failure;
  std::uint32_t process_output_failure_at = 0;
  /// MFT_OUTPUT_STREAM_PROVIDES_SAMPLES.
  bool provides_samples = false;
  /// Output samples carry no time / no duration / this duration.
  bool output_without_time = false;
  bool output_without_duration = false;
  std::optional<std::int64_t> output_duration;
  /// Keeps every ProcessInput sample time for aac_input_times.
  bool record_input_times = false;
};

void set_aac_script(const AacScript& script);
/// A script for the transforms made and the COM calls made on the calling
/// thread only, over the process-wide one; nullopt removes it.
void set_thread_aac_script(std::optional<AacScript> script);
/// No script; counters back to 0.
void reset_aac();

/// CoInitializeEx calls not yet balanced by CoUninitialize, on this thread.
std::int64_t com_init_depth();
/// The same summed over every thread, ended ones included: a thread that
/// ends with COM still initialised stays counted.
std::int64_t com_init_outstanding();
/// The sample times of the ProcessInput calls of transforms made with
/// record_input_times, since the reset, in call order.
std::vector<std::int64_t> aac_input_times();
/// AAC transforms alive now.
std::int64_t live_aac_transforms();

}  // namespace torvex::platform::sim::media_foundation
