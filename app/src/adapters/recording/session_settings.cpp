/*
 * Turns stored recording choices into session settings, and checks session settings against fixed
 * limits. The build finds the audio target, parses the encoder, codec and storage texts, then
 * copies or derives the remaining fields; the parsers look words up in small alias tables.
 * Building and validating are separate steps: a size or length outside the limits passes through
 * the build unchanged, so a caller that needs the limits enforced has to validate the result.
 * Nothing here keeps state between calls.
 */
#include "app/src/adapters/recording/session_settings.h"

#include <utility>

#include <fmt/format.h>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/adapters/recording/recording_adapter.h"
#include "core/src/base/name_table.h"
#include "core/src/base/text.h"

namespace torvex::adapters::recording {
namespace {

using records::AudioCaptureMode;
using records::AudioTrackLayout;

// Applies to each audio list on its own. The error messages spell out 16 as plain text, so a
// change here needs the same change there.
constexpr std::size_t kMaxListEntries = 16;
constexpr std::size_t kMaxProcessName = 260;
// Fifteen minutes. The message in `validate` is formatted from this constant, so limit and text
// stay in step.
constexpr std::uint32_t kMaxBufferSeconds = 900;

// Measures the name without its surrounding whitespace: a blank name fails, and 260 characters
// between two spaces still pass. The caller's string is not trimmed by this.
bool valid_process_name(std::string_view name) {
  auto trimmed = base::trim_whitespace(name);
  return !trimmed.empty() && trimmed.size() <= kMaxProcessName;
}

// An empty list passes. The count is checked before the names, and the error tells which list
// failed but not which entry.
std::expected<void, RecordingError> check_names(const std::vector<std::string>& names,
                                                std::string_view field) {
  if (names.size() > kMaxListEntries) {
    return std::unexpected(
        RecordingError::invalid_config(fmt::format("{} supports at most 16 entries", field)));
  }
  for (const auto& name : names) {
    if (!valid_process_name(name)) {
      return std::unexpected(RecordingError::invalid_config(
          fmt::format("{} contains an invalid process name", field)));
    }
  }
  return {};
}

// Copies the text into the error, so passing a view of a temporary formatted string is fine.
std::unexpected<RecordingError> invalid(std::string_view text) {
  return std::unexpected(RecordingError::invalid_config(std::string(text)));
}

}  // namespace

// Stops at the first failure: a config with 0 fps and an odd width reports only target_fps. It
// changes nothing, so names that pass keep any surrounding whitespace.
std::expected<void, RecordingError> validate(const records::RecordingSessionConfig& c) {
  if (base::trim_whitespace(c.source_id).empty()) return invalid("source_id is required");
  if (c.target_fps < 1 || c.target_fps > 360) return invalid("target_fps must be 1..=360");
  if (c.resolution.width == 0 || c.resolution.height == 0) {
    return invalid("resolution must be non-zero");
  }
  // Even sizes whatever the encoder: a fallback to a hardware encoder
  // mid-session must not meet an odd frame.
  if (c.resolution.width % 2 != 0 || c.resolution.height % 2 != 0) {
    return invalid("resolution width and height must be even for hardware video encoders");
  }
  if (c.buffer_seconds < 1 || c.buffer_seconds > kMaxBufferSeconds) {
    return invalid(fmt::format("buffer_seconds must be 1..={}", kMaxBufferSeconds));
  }
  if (c.segment_seconds < 1 || c.segment_seconds > 10) {
    return invalid("segment_seconds must be 1..=10");
  }
  const auto& a = c.audio;
  if (auto ok = check_names(a.include_process_names, "audio.include_process_names"); !ok) {
    return ok;
  }
  if (a.app_mix.size() > kMaxListEntries)
    return invalid("audio.app_mix supports at most 16 entries");
  // Disabled rows are checked too, so a bad row fails the whole config even if
  // `enabled_app_mix_entries` would drop it.
  for (const auto& row : a.app_mix) {
    if (!valid_process_name(row.process_name)) {
      return invalid("audio.app_mix.process_name contains an invalid process name");
    }
    if (row.volume_percent > 200) return invalid("audio.app_mix.volume_percent must be 0..=200");
  }
  if (auto ok = check_names(a.exclude_process_names, "audio.exclude_process_names"); !ok) {
    return ok;
  }
  if (a.system_volume_percent > 200) return invalid("audio.system_volume_percent must be 0..=200");
  if (a.target_volume_percent > 200) return invalid("audio.target_volume_percent must be 0..=200");
  const auto& mic = a.microphone;
  if (mic.volume_percent > 200) return invalid("audio.microphone.volume_percent must be 0..=200");
  if (mic.gain_centibels < -2400 || mic.gain_centibels > 2400) {
    return invalid("audio.microphone.gain_centibels must be -2400..=2400");
  }
  // 0 dBFS is full scale, so the threshold may lie at or below it but not above.
  if (mic.noise_gate_threshold_dbfs < -80 || mic.noise_gate_threshold_dbfs > 0) {
    return invalid("audio.microphone.noise_gate_threshold_dbfs must be -80..=0");
  }
  return {};
}

// A word outside the table gives no value, which the settings build reports as an error instead of
// falling back to a default.
std::optional<records::RecordingStorageMode> parse_storage_mode(std::string_view text) {
  using E = records::RecordingStorageMode;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Ram},      {"ram", E::Ram},   {"memory", E::Ram},
      {"disk", E::Disk}, {"file", E::Disk}, {"files", E::Disk},
  };
  return base::find_name_folded(text, kTable);
}

std::optional<records::VideoCodecPreference> parse_codec_preference(std::string_view text) {
  using E = records::VideoCodecPreference;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Auto},      {"auto", E::Auto},  {"h264", E::H264},
      {"h.264", E::H264}, {"avc", E::H264},   {"hevc", E::Hevc},
      {"h265", E::Hevc},  {"h.265", E::Hevc}, {"av1", E::Av1},
  };
  return base::find_name_folded(text, kTable);
}

// Several words share one encoder, by API or by vendor name. The stored choices "gpu" and
// "compatibility" are not in this table; `recording_settings_from_config` handles them before it
// calls here.
std::optional<records::EncoderPreference> parse_encoder_preference(std::string_view text) {
  using E = records::EncoderPreference;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Auto},
      {"auto", E::Auto},
      {"nvenc", E::Nvenc},
      {"nvidia", E::Nvenc},
      {"amf", E::Amf},
      {"amd", E::Amf},
      {"qsv", E::Qsv},
      {"intel", E::Qsv},
      {"quicksync", E::Qsv},
      {"quick_sync", E::Qsv},
      {"mf", E::MediaFoundation},
      {"mediafoundation", E::MediaFoundation},
      {"media_foundation", E::MediaFoundation},
      {"software", E::Software},
      {"cpu", E::Software},
      {"x264", E::Software},
  };
  return base::find_name_folded(text, kTable);
}

// Unlike the other parsers this one cannot report a bad word: "auto", an empty text and a typo all
// miss the table and end as Auto.
records::CaptureMethod parse_capture_method(std::string_view text) {
  using E = records::CaptureMethod;
  static constexpr std::pair<std::string_view, E> kTable[] = {{"wgc", E::Wgc}, {"dxgi", E::Dxgi}};
  return base::find_name_folded(text, kTable).value_or(E::Auto);
}

// An empty text means System, so recording without sound has to be asked for by name.
std::optional<AudioCaptureMode> parse_audio_capture_mode(std::string_view text) {
  using M = AudioCaptureMode;
  static constexpr std::pair<std::string_view, M> kTable[] = {
      {"", M::System},
      {"off", M::Off},
      {"none", M::Off},
      {"muted", M::Off},
      {"system", M::System},
      {"desktop", M::System},
      {"desktop_mix", M::System},
      {"target", M::TargetProcess},
      {"window", M::TargetProcess},
      {"game", M::TargetProcess},
      {"target_process", M::TargetProcess},
      {"target_tree", M::TargetProcessTree},
      {"game_tree", M::TargetProcessTree},
      {"target_process_tree", M::TargetProcessTree},
      {"game_voice", M::TargetProcessTreePlusApps},
      {"target_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"target_process_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"custom", M::Custom},
  };
  return base::find_name_folded(text, kTable);
}

std::optional<AudioTrackLayout> parse_audio_track_layout(std::string_view text) {
  using L = AudioTrackLayout;
  static constexpr std::pair<std::string_view, L> kTable[] = {
      {"", L::Mixed},
      {"mix", L::Mixed},
      {"mixed", L::Mixed},
      {"separate", L::Separate},
      {"separate_tracks", L::Separate},
      {"mix_plus_separate", L::MixedAndSeparate},
      {"mixed_and_separate", L::MixedAndSeparate},
  };
  return base::find_name_folded(text, kTable);
}

// The manual rate ignores size and frame rate, and the automatic one ignores `configured`.
std::uint32_t effective_bitrate_mbps(bool automatic, std::uint32_t configured, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps) {
  if (!automatic) return configured;
  return recommended_bitrate_mbps(width, height, fps);
}

records::BackendCaptureMode capture_mode_from_source(std::string_view source_id) {
  if (source_id.starts_with("wgc://monitor/")) return records::BackendCaptureMode::Screen;
  if (source_id.starts_with("wgc://window/")) return records::BackendCaptureMode::Window;
  return records::BackendCaptureMode::Synthetic;
}

// The source lookup runs before the texts are parsed, so the recorder may be asked for its sources
// even when the call then fails. Of several bad texts only the first is reported, in the order
// encoder, codec, storage.
std::expected<records::RecordingSessionConfig, std::string> recording_settings_from_config(
    RecordingAdapter& recorder, std::string_view source_id,
    const records::RecordingConfig& config) {
  // A process id named in the stored section wins; otherwise the first listed source with this id
  // supplies it, and with no match the target stays empty.
  std::optional<std::uint32_t> target = config.audio.target_process_id;
  if (!target) {
    // A failed listing only leaves the target empty.
    if (auto sources = recorder.list_sources()) {
      for (const auto& source : *sources) {
        if (source.id == source_id) {
          target = source.process_id;
          break;
        }
      }
    }
  }

  records::EncoderPreference encoder{};
  // Trimmed and lower-cased here because the two comparisons below are exact; " GPU " has to match
  // "gpu".
  const std::string encoder_key = base::ascii_lower(base::trim_whitespace(config.encoder));
  // "gpu" leaves the choice of encoder open, while "compatibility" pins Media Foundation.
  if (encoder_key == "gpu") {
    encoder = records::EncoderPreference::Auto;
  } else if (encoder_key == "compatibility") {
    encoder = records::EncoderPreference::MediaFoundation;
  } else if (auto parsed = parse_encoder_preference(encoder_key)) {
    encoder = *parsed;
  } else {
    return std::unexpected(std::string("unknown encoder preference"));
  }
  auto codec = parse_codec_preference(config.codec);
  if (!codec) return std::unexpected(std::string("unknown codec preference"));
  auto storage = parse_storage_mode(config.storage_mode);
  if (!storage) return std::unexpected(std::string("unknown recording storage mode"));

  records::RecordingSessionConfig out;
  out.source_id = std::string(source_id);
  out.mode = capture_mode_from_source(source_id);
  out.target_fps = config.target_fps;
  out.resolution = {config.width, config.height};
  out.bitrate_mbps = effective_bitrate_mbps(config.bitrate_auto, config.bitrate_mbps, config.width,
                                            config.height, config.target_fps);
  // The ring holds as many seconds as one clip needs.
  out.buffer_seconds = config.clip_length_seconds;
  out.encoder = encoder;
  out.codec = *codec;
  // Fixed rather than taken from the stored section: a 30-second clip length gives a 30-second
  // buffer made of one-second segments.
  out.segment_seconds = 1;
  out.storage_mode = *storage;
  out.audio = config.audio;
  // Must follow the copy of the audio section, which would otherwise overwrite the target found
  // above with the section's empty one.
  out.audio.target_process_id = target;
  out.capture_method = parse_capture_method(config.capture_method);
  return out;
}

std::vector<records::AudioApplicationMixConfig> enabled_app_mix_entries(
    const std::vector<records::AudioApplicationMixConfig>& rows) {
  std::vector<records::AudioApplicationMixConfig> out;
  for (const auto& row : rows) {
    // A row at 0 % would add only silence, so it is dropped like a disabled one.
    if (row.enabled && row.volume_percent > 0) out.push_back(row);
  }
  return out;
}

}  // namespace torvex::adapters::recording
