/*
 * Brings a settings value into the ranges and list shapes a recording accepts, by fixing fields
 * rather than rejecting them. Order matters: sizes and frame rate are settled before the automatic
 * bitrate is worked out from them, and the mix is cleaned and back-filled before an empty include
 * list is drawn from its enabled rows. The list helpers keep the first of several equal names,
 * compared without ASCII case. The result must be a fixed point, since a saved value is repaired
 * again on load.
 */
#include "app/src/settings/normalize.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/settings/defaults.h"
#include "core/src/base/text.h"

namespace torvex::settings {
namespace {

using records::AudioApplicationMixConfig;
using records::AudioCaptureMode;

// Lists the recorder takes at most this many entries of.
constexpr std::size_t kMaxListEntries = 16;

// Lowering ASCII letters keeps the length, so unequal sizes settle the answer first.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// Callers name T, so plain int bounds convert to the field's type; std::clamp alone could not
// deduce one type from the mix.
template <typename T>
T clamp_to(T value, T low, T high) {
  return std::clamp(value, low, high);
}

// Odd sizes are raised to even (encoders need even dimensions), then held
// to the range; 64-bit so that the largest u32 cannot wrap to 0.
std::uint32_t even_within(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  // 1279 becomes 1280; 4321 becomes 4322 and is then held to 4320. The bounds passed in are even,
  // so clamping cannot bring back an odd size.
  const std::uint64_t even = value % 2 == 0 ? value : std::uint64_t{value} + 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(even, low, high));
}

void trim_or_default(std::string& value, const std::string& fallback) {
  const std::string_view trimmed = base::trim_whitespace(value);
  // trimmed points into value, so a separate string is built before value is overwritten.
  value = trimmed.empty() ? fallback : std::string(trimmed);
}

// Blank text becomes nullopt, so a value that is still present afterwards is not blank.
void trim_to_optional(std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = base::trim_whitespace(*value);
  if (trimmed.empty()) {
    value.reset();
  } else {
    *value = std::string(trimmed);
  }
}

// Strips repeatedly, so "tool.exe.exe" gives "tool". The match is case-sensitive: "Chat.EXE" stays
// whole.
std::string without_exe_suffixes(std::string name) {
  constexpr std::string_view kExe = ".exe";
  while (name.size() >= kExe.size() && std::string_view(name).ends_with(kExe)) {
    name.resize(name.size() - kExe.size());
  }
  return name;
}

bool is_voice_chat_row(const AudioApplicationMixConfig& row) {
  return std::any_of(kDefaultVoiceChatApps.begin(), kDefaultVoiceChatApps.end(),
                     [&](const VoiceChatApp& app) {
                       return equal_ignoring_ascii_case(row.process_name, app.process_name);
                     });
}

// Inserts each missing voice-chat row at its table position, then cuts the
// list back to 16 from the tail, sparing the voice-chat rows, so a repaired
// list is always one a recording accepts.
void back_fill_voice_chat(std::vector<AudioApplicationMixConfig>& rows) {
  // The list arrives with at most 16 rows and can grow to 19. With game.exe and DISCORD.EXE
  // stored, Discord counts as present and the other two go in at 1 and 2, giving game.exe,
  // ts3client_win64.exe, TeamSpeak.exe, DISCORD.EXE.
  for (std::size_t i = 0; i < kDefaultVoiceChatApps.size(); ++i) {
    const VoiceChatApp& app = kDefaultVoiceChatApps[i];
    const bool present = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
      return equal_ignoring_ascii_case(row.process_name, app.process_name);
    });
    if (present) continue;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows.size())),
                builtin_mix_row(app));
  }
  // Going backwards, an erase shifts only rows already looked at, so none is skipped. Names are
  // distinct by now, so at most three rows are spared and the cut does reach 16.
  for (std::size_t i = rows.size(); rows.size() > kMaxListEntries && i-- > 0;) {
    if (!is_voice_chat_row(rows[i])) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<records::CustomGame> normalized_custom_games(
    const std::vector<records::CustomGame>& games) {
  std::vector<records::CustomGame> kept;
  for (const auto& game : games) {
    // Trimming only decides whether an entry is blank; a kept name and path retain their spaces,
    // so two paths differing by a trailing space count as two games.
    if (base::trim_whitespace(game.name).empty() || base::trim_whitespace(game.path).empty()) {
      continue;
    }
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return equal_ignoring_ascii_case(k.path, game.path);
    });
    if (!repeated) kept.push_back(game);
  }
  return kept;
}

}  // namespace

std::vector<std::string> normalized_process_names(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    // The cap counts kept names, so blanks and repeats use up no place.
    if (kept.size() == kMaxListEntries) break;
    const std::string_view trimmed = base::trim_whitespace(name);
    if (trimmed.empty()) continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return equal_ignoring_ascii_case(k, trimmed);
    });
    if (!repeated) kept.emplace_back(trimmed);
  }
  return kept;
}

std::vector<AudioApplicationMixConfig> normalized_app_mix(
    const std::vector<AudioApplicationMixConfig>& rows) {
  std::vector<AudioApplicationMixConfig> kept;
  for (const auto& row : rows) {
    if (kept.size() == kMaxListEntries) break;
    AudioApplicationMixConfig r = row;
    r.process_name = std::string(base::trim_whitespace(row.process_name));
    if (r.process_name.empty()) continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return equal_ignoring_ascii_case(k.process_name, r.process_name);
    });
    // The first row wins whole: a repeat's label, volume and enabled flag are dropped with it.
    if (repeated) continue;
    r.label = std::string(base::trim_whitespace(row.label));
    if (r.label.empty()) r.label = without_exe_suffixes(r.process_name);
    r.volume_percent = std::min<std::uint16_t>(r.volume_percent, 200);
    kept.push_back(std::move(r));
  }
  return kept;
}

records::AppConfig normalize(records::AppConfig config) {
  // Built on the first call and shared from then on. defaults() must not call normalize, or this
  // initialisation would re-enter itself.
  static const records::AppConfig kDefaults = defaults();
  const auto& dr = kDefaults.recording;
  auto& r = config.recording;
  auto& a = r.audio;
  auto& mic = a.microphone;

  r.clip_length_seconds = clamp_to<std::uint32_t>(r.clip_length_seconds, 1, 900);
  r.bitrate_mbps = clamp_to<std::uint32_t>(r.bitrate_mbps, 1, 200);
  // Taken from the clamped clip length, whatever came in: a clip length of 1000 gives 900 for
  // both.
  r.buffer_seconds = r.clip_length_seconds;
  r.target_fps = clamp_to<std::uint32_t>(r.target_fps, 1, 360);
  r.width = even_within(r.width, 320, 7680);
  r.height = even_within(r.height, 240, 4320);
  // Replaces the number clamped above, using the repaired size and rate: 2559x1440 at 144 is
  // computed as 2560x1440 and gives 30.
  if (r.bitrate_auto) {
    r.bitrate_mbps = adapters::recording::recommended_bitrate_mbps(r.width, r.height, r.target_fps);
  }

  trim_or_default(r.hotkey_clip, dr.hotkey_clip);
  trim_or_default(r.hotkey_mark, dr.hotkey_mark);
  trim_or_default(r.hotkey_toggle, dr.hotkey_toggle);
  trim_or_default(r.quality, dr.quality);
  trim_or_default(r.encoder, dr.encoder);
  trim_or_default(r.codec, dr.codec);
  trim_or_default(r.storage_mode, dr.storage_mode);
  trim_or_default(r.resolution_label, dr.resolution_label);

  a.include_process_names = normalized_process_names(a.include_process_names);
  a.app_mix = normalized_app_mix(a.app_mix);
  // An empty mix stays empty here; only the plus-apps mode below fills it.
  if (!a.app_mix.empty()) back_fill_voice_chat(a.app_mix);
  // The rows are already trimmed, distinct and at most 16, so the copied names need no second
  // clean-up.
  if (a.include_process_names.empty()) {
    for (const auto& row : a.app_mix) {
      if (row.enabled) a.include_process_names.push_back(row.process_name);
    }
  }
  a.exclude_process_names = normalized_process_names(a.exclude_process_names);
  a.system_volume_percent = std::min<std::uint16_t>(a.system_volume_percent, 200);
  a.target_volume_percent = std::min<std::uint16_t>(a.target_volume_percent, 200);

  trim_to_optional(mic.device_id);
  trim_to_optional(mic.push_to_talk_hotkey);
  mic.volume_percent = std::min<std::uint16_t>(mic.volume_percent, 200);
  mic.gain_centibels = clamp_to<std::int16_t>(mic.gain_centibels, -2400, 2400);
  mic.noise_gate_threshold_dbfs = clamp_to<std::int16_t>(mic.noise_gate_threshold_dbfs, -80, 0);

  // Comes after the include list had its chance to be drawn from the mix, so the built-in names
  // step in only when no row was enabled.
  if (a.mode == AudioCaptureMode::TargetProcessTreePlusApps) {
    if (a.include_process_names.empty()) a.include_process_names = builtin_process_names();
    if (a.app_mix.empty()) a.app_mix = builtin_mix_rows();
  }
  if (a.mode == AudioCaptureMode::System || a.mode == AudioCaptureMode::TargetProcessTreePlusApps) {
    a.track_layout = records::AudioTrackLayout::Mixed;
  }

  config.cloud.max_retry_attempts =
      clamp_to<std::uint32_t>(config.cloud.max_retry_attempts, 1, 100);
  trim_or_default(config.general.theme, kDefaults.general.theme);
  trim_or_default(config.general.language, kDefaults.general.language);
  config.custom_games = normalized_custom_games(config.custom_games);
  return config;
}

}  // namespace torvex::settings
