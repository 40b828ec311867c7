#pragma once
// The editor's export audio encoder, for webviews without an AAC
// AudioEncoder: planar 32-bit float PCM in (the raw body, channel 0's frames
// first), AAC-LC at 160 kbit/s out. Headers "x-sample-rate" (a rate of the
// MPEG-4 audio table) and "x-channels" (1 to 8). Runs on the blocking pool.
//
// The answer: {"config": AudioSpecificConfig, "primingFrames": the encoder's
// delay, "units": [{"data", "timestampUs", "durationUs"}]}, bytes in base64.
// Unit k is stamped k × 1024 ÷ rate; the first unit is priming, so PCM frame f
// is heard at (f + primingFrames) ÷ rate on that clock.

#include <expected>
#include <string>

#include "app/src/dispatch/request.h"
#include "core/src/json/value.h"

namespace torvex::commands::exporting {

std::expected<json::Value, std::string> encode_export_audio(const dispatch::Request& request);

}  // namespace torvex::commands::exporting
