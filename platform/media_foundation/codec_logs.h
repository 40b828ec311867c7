#pragma once
// The stand-ins encode with libavcodec, whose informational lines (encoder
// statistics at close) would otherwise reach the program's stderr.

namespace torvex::platform::media_foundation {

/// Limits libavcodec's own logging to errors, once per process.
void quiet_codec_logs();

}  // namespace torvex::platform::media_foundation
