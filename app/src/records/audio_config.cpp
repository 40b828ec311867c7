/*
 * Turns the audio arguments of a recording start into enum values. Both parsers search a static
 * table of names and aliases through `base::find_name_folded`, and a miss returns a fixed text
 * that does not repeat the input. The aliases live here alone: the `EnumDesc` texts in the header
 * list one spelling per value.
 */
#include "app/src/records/audio_config.h"

#include <utility>

#include "core/src/base/name_table.h"

namespace torvex::records {
std::expected<AudioCaptureMode, std::string> parse_audio_capture_mode(std::string_view text) {
  using M = AudioCaptureMode;
  // Contains each `EnumDesc<AudioCaptureMode>` text plus aliases, so `desktop` gives `System` and
  // `game_voice` gives `TargetProcessTreePlusApps`. Keep the keys lower-case, because the input is
  // lower-cased before matching. A new mode needs a row here and a text there.
  static constexpr std::pair<std::string_view, M> kTable[] = {
      {"off", M::Off},
      {"none", M::Off},
      {"muted", M::Off},
      {"system", M::System},
      {"desktop", M::System},
      {"desktop_mix", M::System},
      {"target_process", M::TargetProcess},
      {"target", M::TargetProcess},
      {"game", M::TargetProcess},
      {"window", M::TargetProcess},
      {"target_process_tree", M::TargetProcessTree},
      {"target_tree", M::TargetProcessTree},
      {"game_tree", M::TargetProcessTree},
      {"target_process_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"target_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"game_voice", M::TargetProcessTreePlusApps},
      {"custom", M::Custom},
  };
  if (auto m = base::find_name_folded(text, kTable)) return *m;
  return std::unexpected(std::string("unknown audio capture mode"));
}

std::expected<AudioTrackLayout, std::string> parse_audio_track_layout(std::string_view text) {
  using L = AudioTrackLayout;
  static constexpr std::pair<std::string_view, L> kTable[] = {
      {"mixed", L::Mixed},
      {"mix", L::Mixed},
      {"separate", L::Separate},
      {"separate_tracks", L::Separate},
      {"mixed_and_separate", L::MixedAndSeparate},
      {"mix_plus_separate", L::MixedAndSeparate},
  };
  if (auto l = base::find_name_folded(text, kTable)) return *l;
  return std::unexpected(std::string("unknown audio track layout"));
}

}  // namespace torvex::records
