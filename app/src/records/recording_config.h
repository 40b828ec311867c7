#pragma once
// The `recording` section of the settings: clip length, hotkeys, encoder
// choices, bitrate, frame rate, output size and the audio section. The
// encoder, codec, storage-mode and capture-method choices stay free text
// here; a recording start parses them (app/src/records/enums.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "app/src/records/audio_config.h"
#include "core/src/json/record.h"

namespace torvex::records {

/// 19 keys; the readers check no ranges (the settings repair does).
struct RecordingConfig {
  std::string quality;
  std::uint32_t clip_length_seconds = 0;
  std::string hotkey_clip;
  std::string hotkey_mark;
  std::string hotkey_toggle;
  std::string encoder;
  std::string codec;
  std::string storage_mode;
  std::uint32_t bitrate_mbps = 0;
  bool bitrate_auto = false;
  std::uint32_t target_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string resolution_label;
  std::uint32_t buffer_seconds = 0;
  bool hdr_passthrough = false;
  bool auto_start_detected_games = true;
  AudioRecordingConfig audio;
  std::string capture_method = "auto";

  bool operator==(const RecordingConfig&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::RecordingConfig> {
  using R = records::RecordingConfig;
  static constexpr std::string_view name = "RecordingConfig";
  static constexpr auto fields = std::make_tuple(
      required("quality", &R::quality), required("clipLengthSeconds", &R::clip_length_seconds),
      required("hotkeyClip", &R::hotkey_clip), required("hotkeyMark", &R::hotkey_mark),
      required("hotkeyToggle", &R::hotkey_toggle), required("encoder", &R::encoder),
      required("codec", &R::codec), required("storageMode", &R::storage_mode),
      required("bitrateMbps", &R::bitrate_mbps),
      // A file written before automatic bitrate existed keeps its fixed rate.
      defaulted("bitrateAuto", &R::bitrate_auto), required("targetFps", &R::target_fps),
      required("width", &R::width), required("height", &R::height),
      required("resolutionLabel", &R::resolution_label),
      required("bufferSeconds", &R::buffer_seconds),
      required("hdrPassthrough", &R::hdr_passthrough),
      defaulted(
          "autoStartDetectedGames", &R::auto_start_detected_games, +[] { return true; }),
      defaulted("audio", &R::audio),
      defaulted("captureMethod", &R::capture_method, +[] { return std::string("auto"); }));
};

}  // namespace torvex::json
