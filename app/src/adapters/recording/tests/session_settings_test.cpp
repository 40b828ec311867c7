// Session settings: the validation order and texts, the alias tables of the
// text parsers, the bitrate rules and the build from the stored section.

#include "app/src/adapters/recording/session_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/src/adapters/recording/bitrate.h"
#include "app/src/adapters/recording/recording_adapter.h"

namespace torvex::adapters::recording {
namespace {

using records::AudioCaptureMode;
using records::AudioTrackLayout;
using records::BackendCaptureMode;
using records::CaptureMethod;
using records::EncoderPreference;
using records::RecordingStorageMode;
using records::VideoCodecPreference;

// Every case starts from these settings and edits them, so they must pass validate() unchanged.
// Otherwise a row would report a fault of the base and not the one it sets up.
records::RecordingSessionConfig valid_config() {
  records::RecordingSessionConfig c;
  c.source_id = "synthetic://smoke";
  c.mode = BackendCaptureMode::Synthetic;
  c.target_fps = 60;
  c.resolution = {1920, 1080};
  c.bitrate_mbps = 12;
  c.buffer_seconds = 30;
  c.segment_seconds = 1;
  return c;
}

// All n entries are equal. The row with 16 include names is expected to be valid, so duplicates
// are accepted and only the number of entries counts.
std::vector<std::string> names(std::size_t n, std::string name = "a.exe") {
  return std::vector<std::string>(n, name);
}

TEST(ValidateTest, ReportsTheFirstFailingCheckInOrder) {
  using Edit = std::function<void(records::RecordingSessionConfig&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* text;  // nullptr: valid
  };
  // Limits are tried on both sides where it matters: a buffer of 900 passes and 901 fails, a gain
  // of 2400 passes and -2401 fails. Process names are measured after trimming, so 260 bytes with
  // three blanks around them (263 in all) still pass, while 261 bytes without blanks fail.
  const std::vector<Case> cases = {
      {"blank source", [](auto& c) { c.source_id = " \t"; }, "source_id is required"},
      // Every later check fails too: only the first is reported.
      {"blank source first",
       [](auto& c) {
         c.source_id = "";
         c.target_fps = 0;
         c.buffer_seconds = 0;
       },
       "source_id is required"},
      {"fps 0", [](auto& c) { c.target_fps = 0; }, "target_fps must be 1..=360"},
      {"fps 361", [](auto& c) { c.target_fps = 361; }, "target_fps must be 1..=360"},
      {"fps 360", [](auto& c) { c.target_fps = 360; }, nullptr},
      {"zero height", [](auto& c) { c.resolution.height = 0; }, "resolution must be non-zero"},
      {"odd width, software encoder",
       [](auto& c) {
         // The even-size rule holds for the software encoder too, although its text speaks of
         // hardware encoders.
         c.resolution.width = 1281;
         c.encoder = EncoderPreference::Software;
       },
       "resolution width and height must be even for hardware video encoders"},
      {"buffer 0", [](auto& c) { c.buffer_seconds = 0; }, "buffer_seconds must be 1..=900"},
      {"buffer 901", [](auto& c) { c.buffer_seconds = 901; }, "buffer_seconds must be 1..=900"},
      {"buffer 900", [](auto& c) { c.buffer_seconds = 900; }, nullptr},
      {"segment 11", [](auto& c) { c.segment_seconds = 11; }, "segment_seconds must be 1..=10"},
      {"segment 0", [](auto& c) { c.segment_seconds = 0; }, "segment_seconds must be 1..=10"},
      {"17 include names, one blank: the count is checked first",
       [](auto& c) {
         c.audio.include_process_names = names(17);
         c.audio.include_process_names[0] = " ";
       },
       "audio.include_process_names supports at most 16 entries"},
      {"16 include names", [](auto& c) { c.audio.include_process_names = names(16); }, nullptr},
      {"include name of 261 bytes",
       [](auto& c) { c.audio.include_process_names = {std::string(261, 'x')}; },
       "audio.include_process_names contains an invalid process name"},
      {"include name of 260 bytes inside blanks",
       [](auto& c) { c.audio.include_process_names = {"  " + std::string(260, 'x') + " "}; },
       nullptr},
      {"17 mix rows", [](auto& c) { c.audio.app_mix.resize(17, {"a.exe", "A", true, 100}); },
       "audio.app_mix supports at most 16 entries"},
      {"blank mix name", [](auto& c) { c.audio.app_mix = {{"   ", "A", true, 100}}; },
       "audio.app_mix.process_name contains an invalid process name"},
      {"mix volume 201", [](auto& c) { c.audio.app_mix = {{"a.exe", "A", true, 201}}; },
       "audio.app_mix.volume_percent must be 0..=200"},
      {"17 exclude names", [](auto& c) { c.audio.exclude_process_names = names(17); },
       "audio.exclude_process_names supports at most 16 entries"},
      {"empty exclude name", [](auto& c) { c.audio.exclude_process_names = {""}; },
       "audio.exclude_process_names contains an invalid process name"},
      {"system volume 201", [](auto& c) { c.audio.system_volume_percent = 201; },
       "audio.system_volume_percent must be 0..=200"},
      {"target volume 201", [](auto& c) { c.audio.target_volume_percent = 201; },
       "audio.target_volume_percent must be 0..=200"},
      {"mic volume 201, mic off",
       [](auto& c) {
         // The volume is checked even while the microphone is off, so a stored bad value is
         // reported before anyone turns it on.
         c.audio.microphone.enabled = false;
         c.audio.microphone.volume_percent = 201;
       },
       "audio.microphone.volume_percent must be 0..=200"},
      {"mic gain -2401", [](auto& c) { c.audio.microphone.gain_centibels = -2401; },
       "audio.microphone.gain_centibels must be -2400..=2400"},
      {"mic gain 2400", [](auto& c) { c.audio.microphone.gain_centibels = 2400; }, nullptr},
      {"gate 1", [](auto& c) { c.audio.microphone.noise_gate_threshold_dbfs = 1; },
       "audio.microphone.noise_gate_threshold_dbfs must be -80..=0"},
      {"gate -81", [](auto& c) { c.audio.microphone.noise_gate_threshold_dbfs = -81; },
       "audio.microphone.noise_gate_threshold_dbfs must be -80..=0"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's edit from failing the next.
    auto config = valid_config();
    c.edit(config);
    auto result = validate(config);
    if (!c.text) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result) << c.what;
    // The kind is checked apart from the text because display() puts the prefix in front; the
    // table holds only the part after it.
    EXPECT_EQ(result.error().kind, RecordingError::Kind::InvalidConfig) << c.what;
    EXPECT_EQ(result.error().display(), std::string("invalid recording config: ") + c.text)
        << c.what;
  }
}

template <typename E>
struct ParserCase {
  const char* text;
  // Empty means that the parser must reject the text, which is not the same as falling back to the
  // default value.
  std::optional<E> expected;
};

// Callers name E explicitly because it cannot be deduced from a braced list of rows; F is deduced
// from the parser passed in.
template <typename E, typename F>
void check_parser(const char* name, F parse, const std::vector<ParserCase<E>>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.expected) << name << "(\"" << c.text << "\")";
  }
}

TEST(ParsersTest, AliasTablesWithTrimAndCase) {
  using S = RecordingStorageMode;
  // Blank text, also after trimming, selects the default, here Ram. Unknown text gives no value,
  // so a misspelt setting is not silently taken for the default.
  check_parser<S>("storage", parse_storage_mode,
                  {{"", S::Ram},
                   {"  \t", S::Ram},
                   {" RAM ", S::Ram},
                   {"memory", S::Ram},
                   {"disk", S::Disk},
                   {"file", S::Disk},
                   {"Files", S::Disk},
                   {"ssd", std::nullopt}});
  using C = VideoCodecPreference;
  // Both spellings with a dot, "H.264" and "H.265", are aliases of their own beside the plain
  // ones, and case does not matter.
  check_parser<C>("codec", parse_codec_preference,
                  {{"", C::Auto},
                   {"auto", C::Auto},
                   {"h264", C::H264},
                   {"H.264", C::H264},
                   {"AVC", C::H264},
                   {"hevc", C::Hevc},
                   {"h265", C::Hevc},
                   {"H.265", C::Hevc},
                   {"av1", C::Av1},
                   {"vp9", std::nullopt}});
  using E = EncoderPreference;
  // Aliases match as whole words: "nvenc2" and "nvenc_" are rejected although they begin with a
  // known one. Underscores count only in listed spellings such as "quick_sync".
  check_parser<E>("encoder", parse_encoder_preference,
                  {{"", E::Auto},
                   {"auto", E::Auto},
                   {"NVENC", E::Nvenc},
                   {"nvidia", E::Nvenc},
                   {"amf", E::Amf},
                   {"amd", E::Amf},
                   {"qsv", E::Qsv},
                   {"intel", E::Qsv},
                   {"QuickSync", E::Qsv},
                   {"quick_sync", E::Qsv},
                   {"mf", E::MediaFoundation},
                   {"MediaFoundation", E::MediaFoundation},
                   {"media_foundation", E::MediaFoundation},
                   {"software", E::Software},
                   {"cpu", E::Software},
                   {"x264", E::Software},
                   {"nvenc2", std::nullopt},
                   {"nvenc_", std::nullopt},
                   // The settings' own words belong to the settings build, not the table.
                   {"gpu", std::nullopt},
                   {"compatibility", std::nullopt}});
  using A = AudioCaptureMode;
  // Blank text means System, not Off, so audio is silenced only by one of the explicit words. The
  // "_tree" and "_plus_apps" endings select different modes, so these texts must be matched whole
  // and not by their beginning.
  check_parser<A>("audio mode", parse_audio_capture_mode,
                  {{"", A::System},
                   {"off", A::Off},
                   {"none", A::Off},
                   {"Muted", A::Off},
                   {"system", A::System},
                   {"desktop", A::System},
                   {"desktop_mix", A::System},
                   {"target", A::TargetProcess},
                   {"window", A::TargetProcess},
                   {" game ", A::TargetProcess},
                   {"target_process", A::TargetProcess},
                   {"target_tree", A::TargetProcessTree},
                   {"game_tree", A::TargetProcessTree},
                   {"target_process_tree", A::TargetProcessTree},
                   {"game_voice", A::TargetProcessTreePlusApps},
                   {"target_tree_plus_apps", A::TargetProcessTreePlusApps},
                   {"target_process_tree_plus_apps", A::TargetProcessTreePlusApps},
                   {"custom", A::Custom},
                   {"bogus", std::nullopt}});
  using L = AudioTrackLayout;
  // Blank text gives the mixed track. The layout with both kinds has two spellings,
  // "mix_plus_separate" and "mixed_and_separate".
  check_parser<L>("track layout", parse_audio_track_layout,
                  {{"", L::Mixed},
                   {"mix", L::Mixed},
                   {"MIXED", L::Mixed},
                   {"separate", L::Separate},
                   {"separate_tracks", L::Separate},
                   {"mix_plus_separate", L::MixedAndSeparate},
                   {"mixed_and_separate", L::MixedAndSeparate},
                   {"stereo", std::nullopt}});
  // This parser returns a plain value and cannot reject: "gdi" falls back to Auto just like blank
  // text. That is why it does not go through check_parser.
  struct MethodCase {
    const char* text;
    CaptureMethod expected;
  };
  for (const auto& c : std::vector<MethodCase>{{"", CaptureMethod::Auto},
                                               {"wgc", CaptureMethod::Wgc},
                                               {"DXGI", CaptureMethod::Dxgi},
                                               {" dxgi ", CaptureMethod::Dxgi},
                                               {"gdi", CaptureMethod::Auto}}) {
    EXPECT_EQ(parse_capture_method(c.text), c.expected) << c.text;
  }
}

TEST(BitrateTest, RecommendedAndEffective) {
  struct Case {
    std::uint32_t w, h, fps, expected;
  };
  // The rate grows more slowly than the pixels per second: 3840x2160 at 240 has 16 times those of
  // 1920x1080 at 60, yet 87 is only 7.25 times 12. The largest row has six times as many again and
  // gets just 100. A frame rate of 0 still yields a usable 4.
  for (const auto& c : std::vector<Case>{{1920, 1080, 60, 12},
                                         {1920, 1080, 30, 10},
                                         {2560, 1440, 144, 30},
                                         {3840, 2160, 240, 87},
                                         {7680, 4320, 360, 100},
                                         {640, 360, 30, 4},
                                         {1280, 720, 0, 4}}) {
    EXPECT_EQ(recommended_bitrate_mbps(c.w, c.h, c.fps), c.expected)
        << c.w << "x" << c.h << "@" << c.fps;
  }
  // With the automatic choice off, the stored 500 is returned as it is, far above the 100 of the
  // largest row. With it on, the stored number is ignored and the recommended 12 is used.
  EXPECT_EQ(effective_bitrate_mbps(false, 500, 1920, 1080, 60), 500u);
  EXPECT_EQ(effective_bitrate_mbps(true, 500, 1920, 1080, 60), 12u);
}

TEST(CaptureModeTest, FollowsTheSourceIdPrefix) {
  struct Case {
    const char* id;
    BackendCaptureMode mode;
  };
  for (const auto& c : std::vector<Case>{{"wgc://monitor/1", BackendCaptureMode::Screen},
                                         {"wgc://window/0x1a2b", BackendCaptureMode::Window},
                                         {"wgc://monitor", BackendCaptureMode::Synthetic},
                                         {"wgc://other/1", BackendCaptureMode::Synthetic},
                                         {"synthetic://smoke", BackendCaptureMode::Synthetic},
                                         {"", BackendCaptureMode::Synthetic}}) {
    EXPECT_EQ(capture_mode_from_source(c.id), c.mode) << c.id;
  }
}

// Lists a fixed set of sources, or fails.
class ListingRecorder final : public RecordingAdapter {
 public:
  RecordingResult<std::vector<records::BackendCaptureSource>> list_sources() override {
    // Counted before the failure check, so a failed listing is counted as well.
    ++listings;
    if (fail) return std::unexpected(RecordingError::adapter("no listing"));
    return sources;
  }
  RecordingResult<records::RecordingStatus> status() override { return records::RecordingStatus{}; }
  // Building settings must not start or save anything, so both calls answer with an error, which
  // would show up if the code under test came to depend on them.
  RecordingResult<records::RecordingStatus> start(records::RecordingSessionConfig) override {
    return std::unexpected(RecordingError::adapter("unused"));
  }
  RecordingResult<records::RecordingStatus> stop() override { return records::RecordingStatus{}; }
  RecordingResult<records::SavedClip> save_clip(ClipSaveRequest) override {
    return std::unexpected(RecordingError::adapter("unused"));
  }
  std::vector<records::BackendCaptureSource> sources;
  bool fail = false;
  int listings = 0;
};

// Values are picked so that their origin shows in the result: the clip length of 45 differs from
// the buffer of 30, the bitrate of 500 exceeds what would be recommended, and the capture method
// is in capitals.
records::RecordingConfig stored_section() {
  records::RecordingConfig c;
  c.clip_length_seconds = 45;
  c.buffer_seconds = 30;
  c.encoder = "auto";
  c.codec = "h264";
  c.storage_mode = "ram";
  c.bitrate_mbps = 500;
  // Must be false for the 500 to survive; the automatic choice would turn it into 12 for 1920x1080
  // at 60.
  c.bitrate_auto = false;
  c.target_fps = 60;
  c.width = 1920;
  c.height = 1080;
  c.capture_method = "DXGI";
  return c;
}

TEST(SettingsFromConfigTest, BuildsTheSessionSettings) {
  ListingRecorder recorder;
  // The id equals the one passed to the build below, which is how the process id 4242 finds its
  // way into the audio settings.
  recorder.sources = {{.id = "wgc://window/0x10", .process_id = 4242}};
  auto built = recording_settings_from_config(recorder, "wgc://window/0x10", stored_section());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->mode, BackendCaptureMode::Window);
  EXPECT_EQ(built->buffer_seconds, 45u) << "the buffer comes from the clip length";
  EXPECT_EQ(built->segment_seconds, 1u);
  EXPECT_EQ(built->bitrate_mbps, 500u) << "a fixed bitrate stays unclamped";
  EXPECT_EQ(built->capture_method, CaptureMethod::Dxgi);
  EXPECT_EQ(built->audio.target_process_id, std::optional<std::uint32_t>(4242));

  // A stored target wins without asking for the sources; a failed listing
  // only leaves it empty.
  auto section = stored_section();
  section.audio.target_process_id = 7;
  // The build above has already asked for the sources, so the count has to start again from zero
  // for the check that follows.
  recorder.listings = 0;
  EXPECT_EQ(recording_settings_from_config(recorder, "wgc://window/0x10", section)
                ->audio.target_process_id,
            std::optional<std::uint32_t>(7));
  EXPECT_EQ(recorder.listings, 0);
  // The listing fails from here on, and this section has no stored target. The build must still
  // succeed, since a missing process id is no reason to refuse a recording.
  recorder.fail = true;
  auto unlisted = recording_settings_from_config(recorder, "wgc://window/0x10", stored_section());
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->audio.target_process_id, std::nullopt);
}

TEST(SettingsFromConfigTest, EncoderWordsAndUnknownTexts) {
  ListingRecorder recorder;
  struct Case {
    const char* encoder;
    const char* codec;
    const char* storage;
    // Holds either the encoder to expect or the exact error text, and the loop branches on which
    // of the two it is.
    std::expected<EncoderPreference, std::string> expected;
  };
  // "Compatibility" and "GPU" are understood here although parse_encoder_preference rejects them.
  // Blank codec and storage texts pass as defaults. Each failing row has just one unknown word, so
  // its error text names the setting at fault.
  const std::vector<Case> cases = {
      {"Compatibility", "", "", EncoderPreference::MediaFoundation},
      {" GPU ", "", "", EncoderPreference::Auto},
      {"x264", "", "", EncoderPreference::Software},
      {"turbo", "", "", std::unexpected("unknown encoder preference")},
      {"auto", "vp8", "", std::unexpected("unknown codec preference")},
      {"auto", "hevc", "tape", std::unexpected("unknown recording storage mode")},
  };
  for (const auto& c : cases) {
    auto section = stored_section();
    section.encoder = c.encoder;
    section.codec = c.codec;
    section.storage_mode = c.storage;
    // The recorder lists no sources here, so the rows that succeed also show that a source without
    // a match does not stop the build.
    auto built = recording_settings_from_config(recorder, "synthetic://smoke", section);
    if (c.expected) {
      ASSERT_TRUE(built) << c.encoder << ": " << built.error();
      // Only the encoder is compared, because the codec and storage columns are there to provoke
      // errors.
      EXPECT_EQ(built->encoder, *c.expected) << c.encoder;
    } else {
      ASSERT_FALSE(built) << c.encoder;
      EXPECT_EQ(built.error(), c.expected.error());
    }
  }
}

TEST(AppMixTest, OnlyEnabledRowsAboveZeroTakePart) {
  // Each row tries one condition: b.exe is disabled, c.exe is enabled but at volume 0, and d.exe
  // has the lowest volume that still counts.
  std::vector<records::AudioApplicationMixConfig> rows = {{"a.exe", "A", true, 100},
                                                          {"b.exe", "B", false, 100},
                                                          {"c.exe", "C", true, 0},
                                                          {"d.exe", "D", true, 1}};
  auto enabled = enabled_app_mix_entries(rows);
  ASSERT_EQ(enabled.size(), 2u);
  // The rows that remain keep their order, so the first and fourth entries end up at positions 0
  // and 1.
  EXPECT_EQ(enabled[0].process_name, "a.exe");
  EXPECT_EQ(enabled[1].process_name, "d.exe");
}

}  // namespace
}  // namespace torvex::adapters::recording
