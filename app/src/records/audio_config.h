#pragma once
// The audio sections of the recording settings: what sound a recording
// captures, the per-application mix rows and the microphone. Keys are
// snake_case although the records sit inside the camelCase recording section.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/src/json/enum_codec.h"
#include "core/src/json/record.h"

namespace torvex::records {

enum class AudioCaptureMode : std::uint8_t {
  Off,
  System,
  TargetProcess,
  TargetProcessTree,
  TargetProcessTreePlusApps,
  Custom,
};

enum class AudioTrackLayout : std::uint8_t { Mixed, Separate, MixedAndSeparate };

/// The microphone source. The member defaults are the reader's defaults for
/// a missing `microphone` key.
struct MicrophoneCaptureConfig {
  bool enabled = false;
  std::optional<std::string> device_id;  // absent: the system's default capture device
  std::uint16_t volume_percent = 100;
  std::int16_t gain_centibels = 0;
  bool noise_suppression_enabled = true;
  bool noise_gate_enabled = true;
  std::int16_t noise_gate_threshold_dbfs = -45;
  std::optional<std::string> push_to_talk_hotkey;

  bool operator==(const MicrophoneCaptureConfig&) const = default;
};

/// One per-application row of the mix.
struct AudioApplicationMixConfig {
  std::string process_name;
  std::string label;
  bool enabled = true;
  std::uint16_t volume_percent = 100;

  bool operator==(const AudioApplicationMixConfig&) const = default;
};

/// The `audio` key of the recording section. The member defaults are the
/// section's own default (all lists empty), which the recording reader
/// supplies for a missing `audio` key.
struct AudioRecordingConfig {
  AudioCaptureMode mode = AudioCaptureMode::System;
  std::optional<std::uint32_t> target_process_id;
  bool include_target_process_tree = true;
  std::vector<std::string> include_process_names;
  std::vector<AudioApplicationMixConfig> app_mix;
  std::vector<std::string> exclude_process_names;
  std::uint16_t system_volume_percent = 100;
  std::uint16_t target_volume_percent = 100;
  MicrophoneCaptureConfig microphone;
  AudioTrackLayout track_layout = AudioTrackLayout::Mixed;

  bool operator==(const AudioRecordingConfig&) const = default;
};

/// The `audioMode` argument of a recording start: trimmed, ASCII
/// lower-cased, then matched against the mode names and their aliases;
/// "unknown audio capture mode" otherwise (the empty text included).
std::expected<AudioCaptureMode, std::string> parse_audio_capture_mode(std::string_view text);

/// The `audioTrackLayout` argument, the same way; "unknown audio track layout".
std::expected<AudioTrackLayout, std::string> parse_audio_track_layout(std::string_view text);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct EnumDesc<records::AudioCaptureMode> {
  static constexpr std::array<std::string_view, 6> texts{
      "off",   "system", "target_process", "target_process_tree", "target_process_tree_plus_apps",
      "custom"};
};

template <>
struct EnumDesc<records::AudioTrackLayout> {
  static constexpr std::array<std::string_view, 3> texts{"mixed", "separate", "mixed_and_separate"};
};

// The three optional keys are defaulted (not merely optional) so that the
// positional form may stop before them.
template <>
struct RecordDesc<records::MicrophoneCaptureConfig> {
  using R = records::MicrophoneCaptureConfig;
  static constexpr std::string_view name = "MicrophoneCaptureConfig";
  static constexpr auto fields = std::make_tuple(
      required("enabled", &R::enabled), defaulted("device_id", &R::device_id),
      defaulted(
          "volume_percent", &R::volume_percent, +[] { return std::uint16_t{100}; }),
      required("gain_centibels", &R::gain_centibels),
      defaulted(
          "noise_suppression_enabled", &R::noise_suppression_enabled, +[] { return true; }),
      defaulted(
          "noise_gate_enabled", &R::noise_gate_enabled, +[] { return true; }),
      defaulted(
          "noise_gate_threshold_dbfs", &R::noise_gate_threshold_dbfs,
          +[] { return std::int16_t{-45}; }),
      defaulted("push_to_talk_hotkey", &R::push_to_talk_hotkey));
};

template <>
struct RecordDesc<records::AudioApplicationMixConfig> {
  using R = records::AudioApplicationMixConfig;
  static constexpr std::string_view name = "AudioApplicationMixConfig";
  static constexpr auto fields = std::make_tuple(
      required("process_name", &R::process_name), defaulted("label", &R::label),
      defaulted(
          "enabled", &R::enabled, +[] { return true; }),
      defaulted("volume_percent", &R::volume_percent, +[] { return std::uint16_t{100}; }));
};

template <>
struct RecordDesc<records::AudioRecordingConfig> {
  using R = records::AudioRecordingConfig;
  static constexpr std::string_view name = "AudioRecordingConfig";
  static constexpr auto fields = std::make_tuple(
      defaulted(
          "mode", &R::mode, +[] { return records::AudioCaptureMode::System; }),
      defaulted("target_process_id", &R::target_process_id),
      required("include_target_process_tree", &R::include_target_process_tree),
      defaulted("include_process_names", &R::include_process_names),
      defaulted("app_mix", &R::app_mix),
      defaulted("exclude_process_names", &R::exclude_process_names),
      defaulted(
          "system_volume_percent", &R::system_volume_percent, +[] { return std::uint16_t{100}; }),
      defaulted(
          "target_volume_percent", &R::target_volume_percent, +[] { return std::uint16_t{100}; }),
      defaulted("microphone", &R::microphone),
      defaulted(
          "track_layout", &R::track_layout, +[] { return records::AudioTrackLayout::Mixed; }));
};

}  // namespace torvex::json
