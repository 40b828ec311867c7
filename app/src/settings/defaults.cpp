/*
 * Builds the settings used when no stored file can supply them, and the voice-chat rows the repair
 * pass puts back into a mix. Process names and mix rows both come from kDefaultVoiceChatApps, so
 * the two lists agree in content and order. Nothing is cached; each call returns a new value.
 */
#include "app/src/settings/defaults.h"

namespace torvex::settings {

std::vector<std::string> builtin_process_names() {
  std::vector<std::string> names;
  for (const auto& app : kDefaultVoiceChatApps) names.emplace_back(app.process_name);
  return names;
}

records::AudioApplicationMixConfig builtin_mix_row(const VoiceChatApp& app) {
  return {std::string(app.process_name), std::string(app.label), true, 100};
}

std::vector<records::AudioApplicationMixConfig> builtin_mix_rows() {
  std::vector<records::AudioApplicationMixConfig> rows;
  for (const auto& app : kDefaultVoiceChatApps) rows.push_back(builtin_mix_row(app));
  return rows;
}

records::AppConfig defaults() {
  records::AppConfig c;

  auto& r = c.recording;
  r.quality = "Balanced";
  r.clip_length_seconds = 30;
  r.hotkey_clip = "F8";
  r.hotkey_mark = "F10";
  r.hotkey_toggle = "Ctrl+Shift+B";
  r.encoder = "GPU";
  r.codec = "Auto";
  r.storage_mode = "RAM";
  // With the automatic bitrate on, normalize recomputes this; 12 is the result for 1920x1080 at
  // 60.
  r.bitrate_mbps = 12;
  r.bitrate_auto = true;
  r.target_fps = 60;
  r.width = 1920;
  r.height = 1080;
  r.resolution_label = "1080p";
  // Equals clip_length_seconds, because normalize copies that value here.
  r.buffer_seconds = 30;
  r.hdr_passthrough = false;
  r.auto_start_detected_games = true;
  r.capture_method = "auto";

  // The audio section's own defaults, with the voice-chat lists filled in.
  auto& a = r.audio;
  a = records::AudioRecordingConfig{};
  a.include_process_names = builtin_process_names();
  a.app_mix = builtin_mix_rows();

  c.general = {"dark", "English", true, true, true, 250};
  c.cloud = records::CloudConfig{};
  c.custom_games.clear();
  c.watermark = records::WatermarkConfig{};
  return c;
}

}  // namespace torvex::settings
