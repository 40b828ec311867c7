/*
 * Checks the bitrate formula at fixed points, then the repair pass through a table of cases. Each
 * case changes a fresh copy of the defaults, normalizes it and checks the fields it cares about,
 * so a failure points to one rule. After every case the result is normalized once more and must
 * not change, which tests idempotence on all the inputs in the table. Because a case starts from
 * the defaults, anything it leaves alone, such as the 60 fps rate or the automatic bitrate, still
 * takes part in the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"

namespace torvex::settings {
namespace {

using records::AppConfig;
using records::AudioApplicationMixConfig;
using records::AudioCaptureMode;
using records::AudioTrackLayout;
using records::CustomGame;

using Names = std::vector<std::string>;

// Builds a row with the same enabled flag and volume as a built-in one, so a case spells out only
// what it is about. The empty default label makes normalize derive one.
AudioApplicationMixConfig row(std::string name, std::string label = "", bool enabled = true,
                              std::uint16_t volume = 100) {
  return {std::move(name), std::move(label), enabled, volume};
}

Names process_names(const std::vector<AudioApplicationMixConfig>& rows) {
  Names out;
  for (const auto& r : rows) out.push_back(r.process_name);
  return out;
}

// numbered("x", 3) gives x0.exe, x1.exe, x2.exe; the numbers show which entries a cap removed.
Names numbered(std::string_view stem, int count) {
  Names out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(stem) + std::to_string(i) + ".exe");
  return out;
}

std::vector<AudioApplicationMixConfig> rows_of(const Names& names) {
  std::vector<AudioApplicationMixConfig> out;
  for (const auto& n : names) out.push_back(row(n));
  return out;
}

// Written out instead of read from kDefaultVoiceChatApps, so a change to the table's names or
// order makes these tests fail.
const Names kVoice = {"Discord.exe", "ts3client_win64.exe", "TeamSpeak.exe"};

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RecommendedBitrate, FollowsTheFormulaWithinItsBounds) {
  struct Case {
    std::uint32_t width, height, fps, mbps;
  };
  // Besides common sizes, the rows pin both bounds, 4 and 100, a frame rate of 0, and the largest
  // inputs, whose product does not fit in 64 bits.
  const Case cases[] = {
      {1920, 1080, 60, 12}, {2560, 1440, 144, 30},
      {3840, 2160, 60, 39}, {1280, 720, 30, 6},
      {320, 240, 1, 4},     {7680, 4320, 360, 100},
      {320, 240, 0, 4},     {4294967295u, 4294967295u, 4294967295u, 100},
      {1920, 1080, 30, 10},  // 12.12 * 0.8 = 9.70 rounds up
  };
  for (const auto& c : cases) {
    // Names the failing size and rate, since all rows share one EXPECT line.
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "@" << c.fps);
    EXPECT_EQ(adapters::recording::recommended_bitrate_mbps(c.width, c.height, c.fps), c.mbps);
  }
}

// One row of the table: change edits a default document before the repair, and check sees only the
// repaired result.
struct RepairCase {
  std::string name;
  std::function<void(AppConfig&)> change;
  std::function<void(const AppConfig&)> check;
};

TEST(Normalize, RepairsEachKeyAndIsIdempotent) {
  const std::vector<RepairCase> cases = {
      {"clip length 0", [](AppConfig& c) { c.recording.clip_length_seconds = 0; },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.clip_length_seconds, 1u);
         // The buffer follows the clamped length, 1, and not the 0 that was sent.
         EXPECT_EQ(c.recording.buffer_seconds, 1u);
       }},
      {"clip length 1000", [](AppConfig& c) { c.recording.clip_length_seconds = 1000; },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.clip_length_seconds, 900u); }},
      {"buffer follows clip length",
       [](AppConfig& c) {
         c.recording.clip_length_seconds = 30;
         c.recording.buffer_seconds = 120;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.buffer_seconds, 30u); }},
      {"sizes and fps",
       [](AppConfig& c) {
         // One odd size inside the range and one just above it: 1279 rises to 1280, while 4321
         // rises to 4322 and is then held to 4320.
         c.recording.width = 1279;
         c.recording.height = 4321;
         c.recording.target_fps = 0;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.width, 1280u);
         EXPECT_EQ(c.recording.height, 4320u);
         EXPECT_EQ(c.recording.target_fps, 1u);
       }},
      {"sizes below and above range",
       [](AppConfig& c) {
         // 319 is raised to 320 by the evenness step alone, so it lands exactly on the lower
         // bound; the height of 0 needs the clamp.
         c.recording.width = 319;
         c.recording.height = 0;
         c.recording.target_fps = 500;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.width, 320u);
         EXPECT_EQ(c.recording.height, 240u);
         EXPECT_EQ(c.recording.target_fps, 360u);
       }},
      {"width 100 and 8000",
       [](AppConfig& c) {
         c.recording.width = 100;
         c.recording.height = 8000;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.width, 320u);
         EXPECT_EQ(c.recording.height, 4320u);
       }},
      {"largest odd size does not wrap to the minimum",
       [](AppConfig& c) {
         // Adding 1 in 32 bits would wrap this value to 0, and the clamp would then give the
         // minimum, 320 or 240, instead of the maximum.
         c.recording.width = 4294967295u;
         c.recording.height = 4294967295u;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.width, 7680u);
         EXPECT_EQ(c.recording.height, 4320u);
       }},
      {"automatic bitrate uses the repaired size",
       [](AppConfig& c) {
         // The 500 is clamped to 200 first and then replaced, because the bitrate is automatic. 30
         // is the figure for 2560x1440 at 144 in the formula test above.
         c.recording.width = 2559;  // becomes 2560
         c.recording.height = 1440;
         c.recording.target_fps = 144;
         c.recording.bitrate_mbps = 500;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 30u); }},
      {"automatic bitrate at the largest size",
       [](AppConfig& c) {
         // The automatic result stops at 100, although a fixed bitrate may go up to 200.
         c.recording.width = 7680;
         c.recording.height = 4320;
         c.recording.target_fps = 360;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 100u); }},
      {"automatic bitrate at 3840x2160@60",
       [](AppConfig& c) {
         // The frame rate is not set, so the default of 60 applies.
         c.recording.width = 3840;
         c.recording.height = 2160;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 39u); }},
      {"automatic bitrate at 1280x720@30",
       [](AppConfig& c) {
         c.recording.width = 1280;
         c.recording.height = 720;
         c.recording.target_fps = 30;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 6u); }},
      {"automatic bitrate at the smallest size is held to 4",
       [](AppConfig& c) {
         // All three inputs sit at their lower limits. The bitrate of 0 becomes 1 in the clamp,
         // and the formula then replaces it with its own minimum, 4.
         c.recording.width = 320;
         c.recording.height = 240;
         c.recording.target_fps = 1;
         c.recording.bitrate_mbps = 0;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 4u); }},
      {"fixed bitrate 0",
       [](AppConfig& c) {
         // With the automatic bitrate off, only the clamp from 1 to 200 applies, and the size
         // plays no part.
         c.recording.bitrate_auto = false;
         c.recording.bitrate_mbps = 0;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 1u); }},
      {"fixed bitrate 500",
       [](AppConfig& c) {
         c.recording.bitrate_auto = false;
         c.recording.bitrate_mbps = 500;
       },
       [](const AppConfig& c) { EXPECT_EQ(c.recording.bitrate_mbps, 200u); }},
      {"texts trimmed or defaulted",
       [](AppConfig& c) {
         // The trim has to know Unicode spaces as well as ASCII ones: U+3000 is cut from both ends
         // of the quality text, while an encoder of only U+00A0 and a resolution label of only
         // U+2003 count as blank and fall back to the defaults.
         c.recording.hotkey_clip = " \t ";
         c.recording.hotkey_mark = "  F9 ";
         c.recording.hotkey_toggle = "";
         c.recording.quality = "\u3000High\u3000";
         c.recording.encoder = "\u00a0";
         c.recording.codec = " HEVC";
         c.recording.storage_mode = "\n";
         c.recording.resolution_label = "\u2003";
         c.recording.capture_method = "  dxgi ";
         c.general.theme = "";
         c.general.language = " Deutsch ";
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.hotkey_clip, "F8");
         EXPECT_EQ(c.recording.hotkey_mark, "F9");
         EXPECT_EQ(c.recording.hotkey_toggle, "Ctrl+Shift+B");
         EXPECT_EQ(c.recording.quality, "High");
         EXPECT_EQ(c.recording.encoder, "GPU");
         EXPECT_EQ(c.recording.codec, "HEVC");
         EXPECT_EQ(c.recording.storage_mode, "RAM");
         EXPECT_EQ(c.recording.resolution_label, "1080p");
         EXPECT_EQ(c.recording.capture_method, "  dxgi ");  // left as it is
         EXPECT_EQ(c.general.theme, "dark");
         EXPECT_EQ(c.general.language, "Deutsch");
       }},
      {"process names trimmed, deduplicated, capped",
       [](AppConfig& c) {
         // GAME.EXE repeats the first name once that is trimmed, and the two blank entries are
         // dropped, so two names remain in the spelling first seen.
         c.recording.audio.include_process_names = {" game.exe ", "GAME.EXE", "", "  ", "b.exe"};
         c.recording.audio.exclude_process_names = numbered("x", 20);
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.include_process_names, (Names{"game.exe", "b.exe"}));
         // Twenty distinct names are cut from the end, leaving x0.exe to x15.exe.
         Names first16 = numbered("x", 16);
         EXPECT_EQ(c.recording.audio.exclude_process_names, first16);
       }},
      {"mix rows: case repeats, labels, volumes",
       [](AppConfig& c) {
         // Five rows go in and three survive: OBS.EXE repeats the trimmed obs.exe, and the last
         // row has a label but no process name.
         c.recording.audio.app_mix = {row(" obs.exe ", " OBS ", false, 250), row("OBS.EXE"),
                                      row("tool.exe.exe"), row("Chat.EXE", "  "),
                                      row("  ", "blank")};
       },
       [](const AppConfig& c) {
         const auto& mix = c.recording.audio.app_mix;
         // ASSERT stops the check before the indexing below if the list has the wrong length. The
         // voice-chat rows take places 0 to 2, so the sent rows start at 3.
         ASSERT_EQ(process_names(mix), concat(kVoice, {"obs.exe", "tool.exe.exe", "Chat.EXE"}));
         EXPECT_EQ(mix[3], row("obs.exe", "OBS", false, 200));
         // The derived label loses both .exe endings, while Chat.EXE below keeps its upper-case
         // one.
         EXPECT_EQ(mix[4].label, "tool");
         EXPECT_EQ(mix[5].label, "Chat.EXE");
       }},
      {"one other row gets the voice-chat rows before it",
       [](AppConfig& c) { c.recording.audio.app_mix = {row("game.exe", "Game")}; },
       [](const AppConfig& c) {
         const auto& mix = c.recording.audio.app_mix;
         EXPECT_EQ(process_names(mix), concat(kVoice, {"game.exe"}));
         EXPECT_EQ(mix[1], row("ts3client_win64.exe", "TeamSpeak 3", true, 100));
       }},
      {"voice-chat row in other case is not added twice",
       [](AppConfig& c) {
         // The stored spelling, label and disabled flag of DISCORD.EXE stay as they are. Only the
         // two missing rows are inserted, at their table positions 1 and 2, which pushes
         // DISCORD.EXE from place 1 to place 3.
         c.recording.audio.app_mix = {row("game.exe"), row("DISCORD.EXE", "Mine", false)};
       },
       [](const AppConfig& c) {
         EXPECT_EQ(process_names(c.recording.audio.app_mix),
                   (Names{"game.exe", "ts3client_win64.exe", "TeamSpeak.exe", "DISCORD.EXE"}));
       }},
      {"empty mix stays empty outside the plus-apps mode",
       [](AppConfig& c) {
         // An empty mix means no back-fill; otherwise the three voice-chat rows would appear here.
         c.recording.audio.app_mix.clear();
         c.recording.audio.include_process_names = {"a.exe"};
       },
       [](const AppConfig& c) { EXPECT_TRUE(c.recording.audio.app_mix.empty()); }},
      {"plus-apps mode fills empty lists",
       [](AppConfig& c) {
         // Both lists are emptied, so there are no enabled rows to draw names from and the mode's
         // own fill-in supplies each list.
         c.recording.audio.mode = AudioCaptureMode::TargetProcessTreePlusApps;
         c.recording.audio.app_mix.clear();
         c.recording.audio.include_process_names.clear();
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.include_process_names, kVoice);
         EXPECT_EQ(c.recording.audio.app_mix, builtin_mix_rows());
       }},
      {"empty include list comes from the enabled rows",
       [](AppConfig& c) {
         c.recording.audio.include_process_names.clear();
         // The back-fill runs before names are drawn from the mix, so the three added rows count
         // as enabled and come first; off.exe is left out because its row is disabled.
         c.recording.audio.app_mix = {row("on.exe"), row("off.exe", "", false)};
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.include_process_names, concat(kVoice, {"on.exe"}));
       }},
      {"twenty other rows keep the voice-chat rows and the first thirteen",
       [](AppConfig& c) { c.recording.audio.app_mix = rows_of(numbered("app", 20)); },
       [](const AppConfig& c) {
         // The cap first keeps app0 to app15. Three voice-chat rows make 19, and the cut removes
         // app15, app14 and app13.
         EXPECT_EQ(process_names(c.recording.audio.app_mix), concat(kVoice, numbered("app", 13)));
       }},
      {"a voice-chat row at the tail survives the cut",
       [](AppConfig& c) {
         // Sixteen rows go in, and the two missing voice-chat rows make 18. The cut starts at the
         // end, passes over discord.exe and removes app14 and app13, so app0 to app12 remain.
         c.recording.audio.app_mix = rows_of(concat(numbered("app", 15), {"discord.exe"}));
       },
       [](const AppConfig& c) {
         // The first table position is not used, as Discord is already present; app0.exe therefore
         // keeps place 0 and the inserted rows follow it.
         Names expected = {"app0.exe", "ts3client_win64.exe", "TeamSpeak.exe"};
         for (int i = 1; i <= 12; ++i) expected.push_back("app" + std::to_string(i) + ".exe");
         expected.push_back("discord.exe");
         EXPECT_EQ(process_names(c.recording.audio.app_mix), expected);
       }},
      {"microphone and volumes",
       [](AppConfig& c) {
         auto& a = c.recording.audio;
         a.system_volume_percent = 250;
         // The largest 16-bit value, to show that the cap holds at the end of the type's range.
         a.target_volume_percent = 65535;
         a.microphone.device_id = " \t";
         a.microphone.push_to_talk_hotkey = " F5 ";
         a.microphone.volume_percent = 300;
         a.microphone.gain_centibels = 3000;
         a.microphone.noise_gate_threshold_dbfs = 5;
       },
       [](const AppConfig& c) {
         const auto& a = c.recording.audio;
         EXPECT_EQ(a.system_volume_percent, 200);
         EXPECT_EQ(a.target_volume_percent, 200);
         // A blank device id turns into no id at all, unlike the texts above, which fall back to a
         // default.
         EXPECT_EQ(a.microphone.device_id, std::nullopt);
         EXPECT_EQ(a.microphone.push_to_talk_hotkey, "F5");
         EXPECT_EQ(a.microphone.volume_percent, 200);
         EXPECT_EQ(a.microphone.gain_centibels, 2400);
         EXPECT_EQ(a.microphone.noise_gate_threshold_dbfs, 0);
       }},
      {"microphone lower bounds",
       [](AppConfig& c) {
         c.recording.audio.microphone.gain_centibels = -3000;
         c.recording.audio.microphone.noise_gate_threshold_dbfs = -100;
         // The wide spaces are trimmed from a device id as they are from the recording texts, and
         // the id between them stays unchanged.
         c.recording.audio.microphone.device_id = "\u3000{0.0.1.00000000}\u3000";
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.microphone.gain_centibels, -2400);
         EXPECT_EQ(c.recording.audio.microphone.noise_gate_threshold_dbfs, -80);
         EXPECT_EQ(c.recording.audio.microphone.device_id, "{0.0.1.00000000}");
       }},
      {"system mode forces the mixed layout",
       [](AppConfig& c) { c.recording.audio.track_layout = AudioTrackLayout::Separate; },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.track_layout, AudioTrackLayout::Mixed);
       }},
      {"custom mode keeps its layout",
       [](AppConfig& c) {
         // Neither of the two modes that force Mixed, so the Separate choice has to come through.
         c.recording.audio.mode = AudioCaptureMode::Custom;
         c.recording.audio.track_layout = AudioTrackLayout::Separate;
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.recording.audio.track_layout, AudioTrackLayout::Separate);
       }},
      {"retry attempts 0", [](AppConfig& c) { c.cloud.max_retry_attempts = 0; },
       [](const AppConfig& c) { EXPECT_EQ(c.cloud.max_retry_attempts, 1u); }},
      {"retry attempts 1000", [](AppConfig& c) { c.cloud.max_retry_attempts = 1000; },
       [](const AppConfig& c) { EXPECT_EQ(c.cloud.max_retry_attempts, 100u); }},
      {"custom games",
       [](AppConfig& c) {
         // Six games, three kept. The second repeats the first path in another case, and the next
         // two have a blank name or a blank path. The last differs from the one before it by a
         // trailing space in the path, which is enough to count as another game.
         c.custom_games = {{"A", "C:\\Games\\a.exe"}, {"A again", "c:\\games\\A.EXE"},
                           {"  ", "C:\\b.exe"},       {"C", " "},
                           {" D ", "C:\\d.exe"},      {"D2", "C:\\d.exe "}};
       },
       [](const AppConfig& c) {
         EXPECT_EQ(c.custom_games,
                   (std::vector<CustomGame>{
                       {"A", "C:\\Games\\a.exe"}, {" D ", "C:\\d.exe"}, {"D2", "C:\\d.exe "}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so no change leaks into the next one.
    AppConfig config = defaults();
    c.change(config);
    const AppConfig repaired = normalize(config);
    c.check(repaired);
    // save() stores a normalized value and load() normalizes it again, so any rule that moved a
    // value twice would make the two disagree.
    EXPECT_EQ(normalize(repaired), repaired);
  }
}

// load() returns the defaults without repairing them when there is no usable file, so they have to
// satisfy every rule already: buffer 30 equals clip length 30, and 12 is the automatic bitrate for
// 1920x1080 at 60.
TEST(Normalize, DefaultsPassUnchanged) { EXPECT_EQ(normalize(defaults()), defaults()); }

}  // namespace
}  // namespace torvex::settings
