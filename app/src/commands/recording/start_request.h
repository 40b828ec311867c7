#pragma once
// The arguments of `start_recording` and how they override the stored
// `recording` section for one recording. Pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/src/dispatch/params.h"
#include "app/src/records/audio_config.h"
#include "app/src/records/recording_config.h"

namespace torvex::commands::recording {

/// Every key optional; absent keeps the stored value.
struct StartRecordingArgs {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> target_fps;
  std::optional<std::uint32_t> bitrate_mbps;
  std::optional<bool> bitrate_auto;
  std::optional<std::uint32_t> buffer_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> encoder;
  std::optional<std::string> codec;
  std::optional<std::uint32_t> segment_seconds;
  std::optional<std::string> storage_mode;
  std::optional<std::string> audio_mode;
  std::optional<std::uint32_t> audio_target_process_id;
  std::optional<bool> audio_include_target_process_tree;
  std::optional<std::vector<std::string>> audio_include_process_names;
  std::optional<std::vector<records::AudioApplicationMixConfig>> audio_app_mix;
  std::optional<std::vector<std::string>> audio_exclude_process_names;
  std::optional<std::uint16_t> audio_system_volume_percent;
  std::optional<std::uint16_t> audio_target_volume_percent;
  std::optional<bool> microphone_enabled;
  std::optional<std::string> microphone_device_id;
  std::optional<std::uint16_t> microphone_volume_percent;
  std::optional<std::int16_t> microphone_gain_centibels;
  std::optional<bool> microphone_noise_suppression_enabled;
  std::optional<bool> microphone_noise_gate_enabled;
  std::optional<std::int16_t> microphone_noise_gate_threshold_dbfs;
  std::optional<std::string> microphone_push_to_talk_hotkey;
  std::optional<std::string> audio_track_layout;
};

/// Reads the camelCase keys in order, with the dispatcher's texts for an
/// ill-typed one.
dispatch::Extracted<StartRecordingArgs> extract_start_args(const dispatch::Call& call);

/// Applies the present arguments to `config` (`bufferSeconds` sets both the
/// buffer and the clip length); "unknown audio capture mode" or "unknown
/// audio track layout" for a text outside its table.
std::expected<void, std::string> apply_start_args(records::RecordingConfig& config,
                                                  const StartRecordingArgs& args);

/// With the game-plus-voice mode, empty include and mix lists get the
/// built-in voice-chat applications (volume 100).
void fill_voice_chat_defaults(records::AudioRecordingConfig& audio);

}  // namespace torvex::commands::recording
