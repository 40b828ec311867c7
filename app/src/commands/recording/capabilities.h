#pragma once
// `recording_capabilities`: what this machine can record with. Never fails.

#include "app/src/records/results_recording.h"

namespace torvex::commands::recording {

records::CapabilityReport build_capability_report();

}  // namespace torvex::commands::recording
