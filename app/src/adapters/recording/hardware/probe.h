#pragma once
// The encoder runtime probe: which video encoder runtimes this machine
// offers. It looks at the graphics adapters, checks whether each vendor's
// runtime library loads and, for NVIDIA, opens an NVENC session to ask the
// driver which codecs it encodes. Keeps no state; runs on the caller's
// thread.

#include <string_view>
#include <vector>

#include "app/src/adapters/recording/hardware/hardware_encoder_info.h"

namespace torvex::adapters::recording::hardware {

/// Always four entries: nvenc, amf, qsv, media_foundation. Never fails: every
/// failure inside shows in the entries' flags, codecs and notes.
std::vector<HardwareEncoderInfo> probe_hardware_encoders();

/// Loads `library` from the runtime folder, looks up `entry`, frees the
/// library (a failure to free is ignored) and answers whether the entry was
/// found. A library that does not load answers false.
bool probe_runtime_library(std::string_view library, std::string_view entry);

}  // namespace torvex::adapters::recording::hardware
