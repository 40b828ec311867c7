#pragma once
// The failure points shared by the units of the Direct3D 11 stand-in.

#include "platform/d3d11/sim.h"
#include "platform/win32/fault.h"

namespace torvex::platform::d3d11 {

win32::FaultTable<sim::d3d11::Point>& faults();
/// Video processor simulation back to supported conversions, counters 0.
void reset_video_sim();

}  // namespace torvex::platform::d3d11
