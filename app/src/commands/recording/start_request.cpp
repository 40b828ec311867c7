/*
 * Turns a start_recording call into typed optional arguments and lays them over a recording
 * configuration. extract_start_args reads the keys, apply_start_args overwrites just the fields
 * whose argument is present, and fill_voice_chat_defaults completes the audio lists afterwards.
 * The last step has to follow the second, because it judges the merged mode and lists. Nothing is
 * kept between calls.
 */
#include "app/src/commands/recording/start_request.h"

#include "app/src/adapters/recording/session_settings.h"
#include "app/src/settings/defaults.h"

namespace torvex::commands::recording {
namespace {

// Reads one optional key with the dispatcher's own extractor, so conversions and error texts match
// those of commands with declared parameters. On failure it fills `error`, leaves `out` untouched
// and returns false, which ends the caller's && chain.
template <typename T>
bool take(const dispatch::Call& call, std::string_view key, std::optional<T>& out,
          std::string& error) {
  auto value =
      dispatch::Param<dispatch::OptionalArgParam<T>>::extract(dispatch::optional_arg<T>(key), call);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

// T is deduced from both parameters, so the field and the argument must have the same type. A
// field that is itself optional does not fit and needs a plain `if`.
template <typename T>
void set_if(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}

}  // namespace

dispatch::Extracted<StartRecordingArgs> extract_start_args(const dispatch::Call& call) {
  StartRecordingArgs a;
  std::string e;
  // The chain stops at the first ill-typed key, so the order decides which error is reported: with
  // both targetFps and width ill-typed, the reply is about targetFps. A new argument needs its own
  // take here, or it stays absent.
  bool ok =
      take(call, "sourceId", a.source_id, e) && take(call, "targetFps", a.target_fps, e) &&
      take(call, "bitrateMbps", a.bitrate_mbps, e) &&
      take(call, "bitrateAuto", a.bitrate_auto, e) &&
      take(call, "bufferSeconds", a.buffer_seconds, e) && take(call, "width", a.width, e) &&
      take(call, "height", a.height, e) && take(call, "encoder", a.encoder, e) &&
      take(call, "codec", a.codec, e) && take(call, "segmentSeconds", a.segment_seconds, e) &&
      take(call, "storageMode", a.storage_mode, e) && take(call, "audioMode", a.audio_mode, e) &&
      take(call, "audioTargetProcessId", a.audio_target_process_id, e) &&
      take(call, "audioIncludeTargetProcessTree", a.audio_include_target_process_tree, e) &&
      take(call, "audioIncludeProcessNames", a.audio_include_process_names, e) &&
      take(call, "audioAppMix", a.audio_app_mix, e) &&
      take(call, "audioExcludeProcessNames", a.audio_exclude_process_names, e) &&
      take(call, "audioSystemVolumePercent", a.audio_system_volume_percent, e) &&
      take(call, "audioTargetVolumePercent", a.audio_target_volume_percent, e) &&
      take(call, "microphoneEnabled", a.microphone_enabled, e) &&
      take(call, "microphoneDeviceId", a.microphone_device_id, e) &&
      take(call, "microphoneVolumePercent", a.microphone_volume_percent, e) &&
      take(call, "microphoneGainCentibels", a.microphone_gain_centibels, e) &&
      take(call, "microphoneNoiseSuppressionEnabled", a.microphone_noise_suppression_enabled, e) &&
      take(call, "microphoneNoiseGateEnabled", a.microphone_noise_gate_enabled, e) &&
      take(call, "microphoneNoiseGateThresholdDbfs", a.microphone_noise_gate_threshold_dbfs, e) &&
      take(call, "microphonePushToTalkHotkey", a.microphone_push_to_talk_hotkey, e) &&
      take(call, "audioTrackLayout", a.audio_track_layout, e);
  if (!ok) return std::unexpected(std::move(e));
  return a;
}

// Writes straight into `c`. An unknown mode or layout returns after earlier fields have already
// changed, so the caller must pass a copy and drop it on error, as start_recording_from_request
// does.
std::expected<void, std::string> apply_start_args(records::RecordingConfig& c,
                                                  const StartRecordingArgs& a) {
  set_if(c.target_fps, a.target_fps);
  set_if(c.bitrate_mbps, a.bitrate_mbps);
  set_if(c.bitrate_auto, a.bitrate_auto);
  set_if(c.width, a.width);
  set_if(c.height, a.height);
  // A request with bufferSeconds 60 sets both values to 60, whatever the stored clip length was.
  if (a.buffer_seconds) {
    // The session's buffer follows the clip length.
    c.buffer_seconds = *a.buffer_seconds;
    c.clip_length_seconds = *a.buffer_seconds;
  }
  set_if(c.encoder, a.encoder);
  set_if(c.codec, a.codec);
  set_if(c.storage_mode, a.storage_mode);
  auto& audio = c.audio;
  // The text is parsed before the field is touched, so an unknown mode never reaches `audio.mode`.
  if (a.audio_mode) {
    auto mode = adapters::recording::parse_audio_capture_mode(*a.audio_mode);
    if (!mode) return std::unexpected(std::string("unknown audio capture mode"));
    audio.mode = *mode;
  }
  // A process given here takes precedence over the chosen source's process, which
  // start_recording_from_request looks up just when this field is empty.
  if (a.audio_target_process_id) audio.target_process_id = *a.audio_target_process_id;
  set_if(audio.include_target_process_tree, a.audio_include_target_process_tree);
  set_if(audio.include_process_names, a.audio_include_process_names);
  set_if(audio.app_mix, a.audio_app_mix);
  set_if(audio.exclude_process_names, a.audio_exclude_process_names);
  set_if(audio.system_volume_percent, a.audio_system_volume_percent);
  set_if(audio.target_volume_percent, a.audio_target_volume_percent);
  auto& mic = audio.microphone;
  set_if(mic.enabled, a.microphone_enabled);
  if (a.microphone_device_id) mic.device_id = *a.microphone_device_id;
  set_if(mic.volume_percent, a.microphone_volume_percent);
  set_if(mic.gain_centibels, a.microphone_gain_centibels);
  set_if(mic.noise_suppression_enabled, a.microphone_noise_suppression_enabled);
  set_if(mic.noise_gate_enabled, a.microphone_noise_gate_enabled);
  set_if(mic.noise_gate_threshold_dbfs, a.microphone_noise_gate_threshold_dbfs);
  if (a.microphone_push_to_talk_hotkey) mic.push_to_talk_hotkey = *a.microphone_push_to_talk_hotkey;
  if (a.audio_track_layout) {
    auto layout = adapters::recording::parse_audio_track_layout(*a.audio_track_layout);
    if (!layout) return std::unexpected(std::string("unknown audio track layout"));
    audio.track_layout = *layout;
  }
  return {};
}

// Other modes return untouched. The two lists are filled independently: with one included process
// and an empty mix, the include list stays as it is and the mix gets the built-in rows. In this
// mode an empty list in the request therefore means the built-ins, not "no applications".
void fill_voice_chat_defaults(records::AudioRecordingConfig& audio) {
  if (audio.mode != records::AudioCaptureMode::TargetProcessTreePlusApps) return;
  if (audio.include_process_names.empty()) {
    audio.include_process_names = settings::builtin_process_names();
  }
  if (audio.app_mix.empty()) audio.app_mix = settings::builtin_mix_rows();
}

}  // namespace torvex::commands::recording
