#pragma once
// One probed video encoder runtime. The record (and its JSON form) is the
// capability report's, so the probe's entries go into the report as they
// are.

#include "app/src/records/results_recording.h"

namespace torvex::adapters::recording::hardware {

using HardwareEncoderInfo = records::HardwareEncoderInfo;

}  // namespace torvex::adapters::recording::hardware
