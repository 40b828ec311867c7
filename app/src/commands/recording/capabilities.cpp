/*
 * Builds a report on what this machine can record with, from one check of Windows Graphics
 * Capture, a probe of the hardware encoders and a set of fixed texts. A failed capture check
 * becomes an unsupported flag with an explanatory note, so callers get a report rather than an
 * error.
 */
#include "app/src/commands/recording/capabilities.h"

#include <string>
#include <utility>

#include "app/src/adapters/recording/hardware/probe.h"
#include "platform/graphics_capture/graphics_capture.h"

namespace torvex::commands::recording {
namespace {

// Three outcomes share two flag values: a failed check and a clean "unsupported" both give false,
// and only the text tells them apart.
std::pair<bool, std::string> capture_support_text() {
  auto supported = platform::graphics_capture::is_supported();
  if (!supported) {
    return {false, "Windows Graphics Capture support check failed: " + supported.error().text()};
  }
  if (*supported) return {true, "Windows Graphics Capture reports supported on this machine"};
  return {false, "Windows Graphics Capture reports unsupported on this machine"};
}

}  // namespace

records::CapabilityReport build_capability_report() {
  auto [supported, support_note] = capture_support_text();
  records::CapabilityReport r;
  r.capture_api = "Windows Graphics Capture";
  // Both flags come from the same check, so they cannot differ in this report.
  r.os_capture_supported = supported;
  r.implemented_capture_supported = supported;
  r.active_backend = "direct-wgc-packet-ring";
  // Our own platform layer stands between the recorder and the system.
  r.sdk = "torvex-platform";
  // Only the first note depends on the machine, the rest are constant text and not probe results.
  // The support note is moved from here, so code below must not read it.
  r.notes = {
      std::move(support_note),
      "Torvexd can enumerate Windows monitors/windows and run a picker-free background WGC "
      "recorder",
      "RAM is the default rolling-buffer storage mode; disk/file buffering remains available as a "
      "fallback/debug option",
      "Media Foundation still uses a short temporary encoder file internally, then imports "
      "finalized segments into RAM and deletes the temp file",
      "Current backend keeps native NVENC hot by harvesting H.264/HEVC elementary bytes into "
      "logical RAM chunks and muxing only on save; AV1 MP4 muxing is still pending",
      "Native NVENC RAM recording now uses a continuous Media Foundation AAC transform and stores "
      "AAC access-unit packets instead of restarting audio encoders per chunk",
      "Release audio routing uses desktop system mix for game + Discord/chat stability, plus "
      "default microphone capture, per-source volume, and native NVENC MP4 output; Windows "
      "process-loopback per-app tracks remain experimental/custom-only.",
      "Native NVIDIA NVENC D3D11 can write H.264/HEVC/AV1 elementary stream segments; AMD AMF and "
      "Intel QSV/oneVPL are runtime-probed but not marked usable until their recording adapters "
      "are wired",
  };
  // Runs whatever the capture check said, so encoders are listed even when capture is unsupported.
  r.hardware_encoders = adapters::recording::hardware::probe_hardware_encoders();
  return r;
}

}  // namespace torvex::commands::recording
