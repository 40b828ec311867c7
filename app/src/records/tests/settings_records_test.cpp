/*
 * Pins how the settings records are read from and written to JSON, using golden files, the built
 * dev tool and documents made in the tests. Fault cases change one spot of the default document,
 * or use a short array, and go through via_text and via_value, because the two readers must agree
 * on the outcome while differing in positions and in some wordings. The last test covers the
 * separate alias parsers, which accept more spellings than the JSON readers do.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/app_config.h"
#include "app/src/settings/defaults.h"
#include "app/src/settings/normalize.h"
#include "core/src/json/codec.h"

namespace torvex::records {
namespace {

// Binary mode keeps the bytes untranslated for exact comparison. A file that cannot be opened
// gives an empty string, not an error, so callers need a check that fails on empty text.
std::string read_golden(std::string_view name) {
  std::ifstream in(std::string(TORVEX_TEST_DIR) + "/golden/" + std::string(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both readers on one text: the text reader directly, the value reader on
// the parsed value. Each gives the record or its error.
template <typename T>
json::Result<T> via_text(std::string_view text) {
  return json::from_text<T>(text);
}
template <typename T>
json::Result<T> via_value(std::string_view text) {
  auto parsed = json::parse(text);
  // The prefix sets a syntax error in the test's own input apart from an error of the record
  // reader, which is what the cases compare.
  if (!parsed) return std::unexpected("unparsable test input: " + parsed.error());
  return json::from_value<T>(*parsed);
}

json::Value default_document() { return *json::to_value(settings::defaults()); }

// The default document with the value at `path` replaced (or removed when
// `value` is nullopt), written compact.
std::string document_with(std::initializer_list<std::string_view> path,
                          std::optional<json::Value> value) {
  json::Value doc = default_document();
  json::Value* at = &doc;
  // Copied into a vector because an initializer_list has neither indexing nor back(). The path
  // must hold at least one key.
  std::vector<std::string_view> keys(path);
  // Stops one key short, leaving `at` on the parent of the target. For {"recording", "audio",
  // "mode"} it takes two steps, to the audio object, and the code below then sets or erases `mode`
  // there. A last key that does not exist yet is added, which is how the unknown-key case is
  // built.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &(*at)[keys[i]];
  if (value) {
    (*at)[keys.back()] = *value;
  } else {
    at->as_object().erase(std::string(keys.back()));
  }
  return json::write(doc);
}

json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Value::Object(members));
}

TEST(SettingsGolden, DefaultsWriteTheGoldenBytesInBothForms) {
  const AppConfig d = settings::defaults();
  const std::string pretty = read_golden("settings.default.json");
  const std::string compact = read_golden("settings.default.compact.json");
  // Stops the test before back() is called on an empty string, which is what a golden file that
  // cannot be opened would give.
  ASSERT_FALSE(pretty.empty());
  // The golden text ends at its closing brace, without a newline.
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(*json::to_text_pretty(d), pretty);
  EXPECT_EQ(*json::to_text(d), compact);
}

// stdout of the dev tool run with an empty environment (no home to touch).
std::string run_tool(const std::string& args) {
  // popen hands the string to a shell, which splits `args` into words, so callers pass plain words
  // that need no quoting. `env -i` starts the tool with no variables at all.
  const std::string command =
      "env -i " + std::string(TORVEX_BINARY_DIR) + "/tools/torvex-records " + args;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // fread may return less than a full buffer, so just the n bytes received are appended; zero
    // ends the loop.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose returns the wait status, which is 0 only if the tool exited normally with code 0. If
    // popen itself fails, the result stays empty and the caller's comparison with the golden text
    // fails.
    EXPECT_EQ(::pclose(p), 0) << command;
  }
  return out;
}

TEST(SettingsGolden, DevToolWritesTheGoldensAsItsOutputLine) {
  // Byte for byte, so `torvex-records defaults AppConfig --pretty | cmp - <golden>` holds.
  EXPECT_EQ(run_tool("defaults AppConfig --pretty"), read_golden("settings.default.json"));
  // Because the comparison is exact, a newline added by the tool after the JSON would fail here.
  EXPECT_EQ(run_tool("defaults AppConfig"), read_golden("settings.default.compact.json"));
}

TEST(SettingsGolden, BothReadersReadBothGoldensBackToTheDefaults) {
  const AppConfig d = settings::defaults();
  for (const auto* name : {"settings.default.json", "settings.default.compact.json"}) {
    // Names the golden file in failure messages, as both turns of the loop run the same checks.
    SCOPED_TRACE(name);
    const std::string text = read_golden(name);
    auto t = via_text<AppConfig>(text);
    auto v = via_value<AppConfig>(text);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*t, d);
    EXPECT_EQ(*v, d);
  }
  // Normalising must leave the defaults unchanged; otherwise a config that was never edited would
  // differ after its first pass.
  EXPECT_EQ(settings::normalize(d), d);
}

// One input for both readers. The error is given as the value reader words it, without a position.
struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: the read succeeds
};

// Reads `c.text` as T with both readers: the same outcome, the text
// reader's error carrying a position, the value reader's none.
template <typename T>
void expect_both_readers(const ReadCase& c) {
  // An ASSERT below leaves just this function, so a caller looping over a table still runs the
  // remaining cases. The trace tells which case failed.
  SCOPED_TRACE(c.name);
  auto t = via_text<T>(c.text);
  auto v = via_value<T>(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(v) << v.error();
    // On success the readers are compared with each other, not with an expected record; a case
    // that needs certain field values has to check them itself.
    EXPECT_EQ(*t, *v);
    return;
  }
  ASSERT_FALSE(t);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), c.error);
  // The text reader must give the same words followed by a position. The numbers themselves are
  // left open, since they shift whenever the default document changes.
  EXPECT_TRUE(t.error().starts_with(c.error + " at line ")) << t.error();
}

TEST(SettingsReaders, DocumentFaultsGiveTheExactTexts) {
  // Passing this to document_with writes a JSON null at the path, whereas std::nullopt removes the
  // key. The two differ: a null `cloud` is a type error, but a missing one takes defaults.
  const json::Value null_value;
  // Each row pins the first fault reported. When several required keys are missing, the one
  // declared first is named, so a general section lacking both theme and language reports `theme`.
  // Integer limits are tried on both sides of the edge: 4294967295 fits u32 and 4294967296 does
  // not; -32768 fits i16 and -32769 does not. A number written with a fraction is refused for an
  // integer field even when whole, as with 250.0.
  const std::vector<ReadCase> cases = {
      {"empty document", "{}", "missing field `recording`"},
      {"root without recording and general", R"({"watermark":{"enabled":true,"position":"x"}})",
       "missing field `recording`"},
      {"general without theme and language",
       document_with({"general"}, object({{"localCapGb", 1}})), "missing field `theme`"},
      {"theme key in other case",
       document_with({"general"}, object({{"Theme", "dark"}, {"language", "English"}})),
       "missing field `theme`"},
      {"localCapGb max", document_with({"general", "localCapGb"}, json::Value(4294967295u)), ""},
      {"localCapGb too large",
       document_with({"general", "localCapGb"}, json::Value(std::uint64_t{4294967296})),
       "invalid value: integer `4294967296`, expected u32"},
      {"localCapGb negative", document_with({"general", "localCapGb"}, json::Value(-1)),
       "invalid value: integer `-1`, expected u32"},
      {"localCapGb fraction", document_with({"general", "localCapGb"}, json::Value(250.0)),
       "invalid type: floating point `250.0`, expected u32"},
      {"localCapGb as text", document_with({"general", "localCapGb"}, json::Value("250")),
       "invalid type: string \"250\", expected u32"},
      {"discordPresence null", document_with({"general", "discordPresence"}, null_value),
       "invalid type: null, expected a boolean"},
      {"cloud section null", document_with({"cloud"}, null_value),
       "invalid type: null, expected struct CloudConfig"},
      {"cloud empty", document_with({"cloud"}, json::Value::object()),
       "missing field `automaticSync`"},
      {"watermark without position", document_with({"watermark"}, object({{"enabled", true}})),
       "missing field `position`"},
      {"customGames null", document_with({"customGames"}, null_value),
       "invalid type: null, expected a sequence"},
      {"custom game without path",
       document_with({"customGames"}, json::Value::Array{object({{"name", "x"}})}),
       "missing field `path`"},
      {"bitrateAuto null", document_with({"recording", "bitrateAuto"}, null_value),
       "invalid type: null, expected a boolean"},
      {"audio null", document_with({"recording", "audio"}, null_value),
       "invalid type: null, expected struct AudioRecordingConfig"},
      {"targetFps with fraction", document_with({"recording", "targetFps"}, json::Value(60.0)),
       "invalid type: floating point `60.0`, expected u32"},
      {"audio without include_target_process_tree",
       document_with({"recording", "audio", "include_target_process_tree"}, std::nullopt),
       "missing field `include_target_process_tree`"},
      {"microphone with enabled only",
       document_with({"recording", "audio", "microphone"}, object({{"enabled", true}})),
       "missing field `gain_centibels`"},
      {"system volume beyond u16",
       document_with({"recording", "audio", "system_volume_percent"}, json::Value(70000)),
       "invalid value: integer `70000`, expected u16"},
      {"gain below i16",
       document_with({"recording", "audio", "microphone", "gain_centibels"}, json::Value(-32769)),
       "invalid value: integer `-32769`, expected i16"},
      {"gain at i16 min",
       document_with({"recording", "audio", "microphone", "gain_centibels"}, json::Value(-32768)),
       ""},
      {"target process id negative",
       document_with({"recording", "audio", "target_process_id"}, json::Value(-1)),
       "invalid value: integer `-1`, expected u32"},
      {"mode in other case", document_with({"recording", "audio", "mode"}, json::Value("System")),
       "unknown variant `System`, expected one of `off`, `system`, `target_process`, "
       "`target_process_tree`, `target_process_tree_plus_apps`, `custom`"},
      {"track layout alias",
       document_with({"recording", "audio", "track_layout"}, json::Value("mix")),
       "unknown variant `mix`, expected one of `mixed`, `separate`, `mixed_and_separate`"},
      {"app_mix null", document_with({"recording", "audio", "app_mix"}, null_value),
       "invalid type: null, expected a sequence"},
      {"mix row without process name",
       document_with({"recording", "audio", "app_mix"},
                     json::Value::Array{object({{"label", "x"}})}),
       "missing field `process_name`"},
      {"unknown keys everywhere",
       document_with({"recording", "audio", "track_layot"},
                     object({{"deep", json::Value::Array{1}}})),
       ""},
  };
  for (const auto& c : cases) expect_both_readers<AppConfig>(c);
}

TEST(SettingsReaders, MissingKeysTakeTheReadersDefaultsNotTheSettingsDefaults) {
  // The recording section with only its 15 required keys and the root with
  // only its two required sections.
  json::Value doc = default_document();
  // This reference points into `doc`, so the erasures below change the document that is written
  // out later.
  auto& rec = doc["recording"].as_object();
  for (const char* k : {"bitrateAuto", "autoStartDetectedGames", "audio", "captureMethod"}) {
    rec.erase(k);
  }
  for (const char* k : {"cloud", "customGames", "watermark"}) doc.as_object().erase(k);
  // The general section keeps just theme and language, the two keys its reader requires.
  auto& general = doc["general"].as_object();
  for (const char* k :
       {"webviewHardwareAcceleration", "discordPresence", "freeMemoryWhenHidden", "localCapGb"}) {
    general.erase(k);
  }
  auto c = via_text<AppConfig>(json::write(doc));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->recording.bitrate_auto);
  EXPECT_TRUE(c->recording.auto_start_detected_games);
  EXPECT_EQ(c->recording.capture_method, "auto");
  // A missing audio section equals a value-initialised struct, although an audio section that is
  // present must contain include_target_process_tree.
  EXPECT_EQ(c->recording.audio, AudioRecordingConfig{});
  EXPECT_TRUE(c->recording.audio.app_mix.empty());
  // The braces fill members in declaration order. Several neighbours are booleans, so swapping two
  // of them in the struct would still compile while changing what is compared here.
  EXPECT_EQ(c->general, (GeneralConfig{"dark", "English", true, true, true, 250}));
  // These values apply when the whole section is missing. A section that is present gets no such
  // help: an empty `cloud` object fails with missing field `automaticSync`.
  EXPECT_EQ(c->cloud, (CloudConfig{false, false, false, 10, false}));
  EXPECT_TRUE(c->custom_games.empty());
  EXPECT_EQ(c->watermark, (WatermarkConfig{true, "top_right"}));

  // A mix row and a microphone with only their required keys.
  auto row = via_text<AudioApplicationMixConfig>(R"({"process_name":"obs64.exe"})");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, (AudioApplicationMixConfig{"obs64.exe", "", true, 100}));
  auto mic = via_text<MicrophoneCaptureConfig>(R"({"enabled":true,"gain_centibels":-5})");
  ASSERT_TRUE(mic) << mic.error();
  // Starts from the struct's own initial values and sets the two keys given in the text, so the
  // reader's defaults for the other keys must match the struct's initialisers.
  MicrophoneCaptureConfig expected_mic;
  expected_mic.enabled = true;
  expected_mic.gain_centibels = -5;
  EXPECT_EQ(*mic, expected_mic);
}

// Besides a plain string, an enumeration may be written as an object with one key, the variant
// name, and null as its value: {"custom":null} reads as Custom.
TEST(SettingsReaders, EnumerationsReadWireTextsAndTheObjectForm) {
  auto custom = via_value<AudioRecordingConfig>(
      R"({"include_target_process_tree":false,"mode":{"custom":null},"track_layout":{"separate":null}})");
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->mode, AudioCaptureMode::Custom);
  EXPECT_EQ(custom->track_layout, AudioTrackLayout::Separate);

  // null is no wire text: each reader reports it its own way.
  const std::string null_mode = R"({"include_target_process_tree":true,"mode":null})";
  // The text reader fails at the token before it has a value to describe, while the value reader
  // can name the type it was given.
  EXPECT_TRUE(via_text<AudioRecordingConfig>(null_mode).error().starts_with("expected value"));
  EXPECT_EQ(via_value<AudioRecordingConfig>(null_mode).error(),
            "invalid type: null, expected string or map");
}

// The first text spells out the optional keys as null and the second leaves them out; both must
// equal a value-initialised config. Writing does not keep the difference, so a key that was
// missing appears as null afterwards.
TEST(SettingsReaders, OptionalAudioKeysReadNullAndMissingAlikeAndWriteNull) {
  for (const char* text : {R"({"include_target_process_tree":true,"target_process_id":null,
                               "microphone":{"enabled":false,"gain_centibels":0,"device_id":null,
                               "push_to_talk_hotkey":null}})",
                           R"({"include_target_process_tree":true})"}) {
    auto a = via_text<AudioRecordingConfig>(text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, AudioRecordingConfig{});
    const std::string written = *json::to_text(*a);
    EXPECT_NE(written.find(R"("target_process_id":null)"), std::string::npos);
    EXPECT_NE(written.find(R"("device_id":null)"), std::string::npos);
    EXPECT_NE(written.find(R"("push_to_talk_hotkey":null)"), std::string::npos);
  }
}

// Values of the 19 recording keys in order, `n` of them, as a JSON array.
std::string recording_array(std::size_t n) {
  // Holds 20 entries, one more than the record has keys; the final null exists for the too-long
  // case. `n` must not exceed 20, as the loop indexes without a check.
  static const std::vector<std::string> values = {
      R"("High")", "45",         R"("F9")",
      R"("F11")",  R"("Alt+R")", R"("nvidia")",
      R"("hevc")", R"("")",      "20",
      "true",      "120",        "2560",
      "1440",      R"("1440p")", "45",
      "true",      "false",      R"({"include_target_process_tree":false})",
      R"("dxgi")", "null"};
  std::string out = "[";
  // The comma goes in front of each element but the first, so n = 0 gives an empty array.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// In the positional form the number in "invalid length" is the zero-based position of the first
// required element that is missing, which can be larger than the number of elements given.
TEST(SettingsReaders, PositionalFormsTakeTrailingDefaultsAndCountTheirElements) {
  // Sixteen elements reach hdr_passthrough at position 15, the last required one. Positions 16 to
  // 18 are then filled with the defaults for automatic start, audio and capture method.
  auto sixteen = via_value<RecordingConfig>(recording_array(16));
  ASSERT_TRUE(sixteen) << sixteen.error();
  EXPECT_EQ(sixteen->quality, "High");
  EXPECT_EQ(sixteen->storage_mode, "");
  EXPECT_TRUE(sixteen->hdr_passthrough);
  EXPECT_TRUE(sixteen->auto_start_detected_games);
  EXPECT_EQ(sixteen->audio, AudioRecordingConfig{});
  EXPECT_EQ(sixteen->capture_method, "auto");

  auto nineteen = via_text<RecordingConfig>(recording_array(19));
  ASSERT_TRUE(nineteen) << nineteen.error();
  // False was given explicitly at position 16, so it shows that a supplied element wins over the
  // default of true.
  EXPECT_FALSE(nineteen->auto_start_detected_games);
  EXPECT_FALSE(nineteen->audio.include_target_process_tree);
  EXPECT_EQ(nineteen->capture_method, "dxgi");

  const std::vector<ReadCase> cases = {
      {"recording 15", recording_array(15),
       "invalid length 15, expected struct RecordingConfig with 19 elements"},
      // Position 9 (bitrateAuto) is defaulted; the next required one counts.
      {"recording 9", recording_array(9),
       "invalid length 10, expected struct RecordingConfig with 19 elements"},
      {"audio empty", "[]",
       "invalid length 2, expected struct AudioRecordingConfig with 10 elements"},
  };
  expect_both_readers<RecordingConfig>(cases[0]);
  expect_both_readers<RecordingConfig>(cases[1]);
  expect_both_readers<AudioRecordingConfig>(cases[2]);
  expect_both_readers<MicrophoneCaptureConfig>(
      {"mic empty", "[]",
       "invalid length 0, expected struct MicrophoneCaptureConfig with 8 elements"});
  // The single element fills position 0. Positions 1 and 2 may be absent, and position 3 is the
  // required gain_centibels, hence length 3 for an array of one.
  expect_both_readers<MicrophoneCaptureConfig>(
      {"mic one", "[true]",
       "invalid length 3, expected struct MicrophoneCaptureConfig with 8 elements"});
  expect_both_readers<AudioApplicationMixConfig>(
      {"row empty", "[]",
       "invalid length 0, expected struct AudioApplicationMixConfig with 4 elements"});
  expect_both_readers<AppConfig>(
      {"root empty", "[]", "invalid length 0, expected struct AppConfig with 5 elements"});
  expect_both_readers<GeneralConfig>(
      {"general one", R"(["dark"])",
       "invalid length 1, expected struct GeneralConfig with 6 elements"});
  // Elements 0 to 2 are present and position 3 is required, so here the reported number happens to
  // equal the array's length.
  expect_both_readers<CloudConfig>(
      {"cloud three", "[true,true,true]",
       "invalid length 3, expected struct CloudConfig with 5 elements"});
  expect_both_readers<CustomGame>(
      {"game one", R"(["x"])", "invalid length 1, expected struct CustomGame with 2 elements"});
  expect_both_readers<WatermarkConfig>(
      {"watermark one", "[true]",
       "invalid length 1, expected struct WatermarkConfig with 2 elements"});

  // Too long: the two readers word it differently.
  auto t = via_text<RecordingConfig>(recording_array(20));
  // The text reader stops after the 19th element, where it expects the closing bracket, and never
  // learns the length. The value reader has the whole array and can report 20.
  auto v = via_value<RecordingConfig>(recording_array(20));
  ASSERT_FALSE(t);
  ASSERT_FALSE(v);
  EXPECT_TRUE(t.error().starts_with("trailing characters at line 1 column ")) << t.error();
  EXPECT_EQ(v.error(), "invalid length 20, expected fewer elements in array");
}

TEST(SettingsReaders, RepeatedKeysFailOnlyInTheTextReader) {
  // The golden text must end with its closing brace: substr drops that last byte, and the appended
  // member brings a new brace.
  const std::string golden = read_golden("settings.default.compact.json");
  // Append a second `general` holding another theme.
  std::string twice =
      golden.substr(0, golden.size() - 1) + R"(,"general":{"theme":"light","language":"Deutsch"}})";
  auto t = via_text<AppConfig>(twice);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("duplicate field `general` at line 1 column ")) << t.error();
  // Parsing has already merged the two sections, so the value reader sees just the later one. That
  // one has only theme and language, and its other keys take the reader's defaults.
  auto v = via_value<AppConfig>(twice);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->general.theme, "light");  // the parsed value keeps the last one

  // Many required keys are missing here too, but the duplicate is reported, since it is met while
  // reading and missing keys are checked after the object ends.
  const std::string codec_twice = R"({"quality":"q","codec":"a","codec":"b"})";
  EXPECT_TRUE(
      via_text<RecordingConfig>(codec_twice).error().starts_with("duplicate field `codec`"));
}

TEST(SettingsReaders, OfTwoFaultsEachReaderReportsTheFirstItMeets) {
  // The text reader meets `theme` first; the value reader goes by key bytes
  // and meets `language` first.
  const std::string golden = read_golden("settings.default.compact.json");
  std::string doc = golden;
  // 14 and 20 are the lengths of the exact pieces replaced. If the golden text no longer contains
  // a piece, find returns npos and replace throws, so the test cannot pass on an unchanged
  // document.
  doc.replace(doc.find(R"("theme":"dark")"), 14, R"("theme":1)");
  doc.replace(doc.find(R"("language":"English")"), 20, R"("language":false)");
  auto t = via_text<AppConfig>(doc);
  auto v = via_value<AppConfig>(doc);
  ASSERT_FALSE(t);
  ASSERT_FALSE(v);
  EXPECT_TRUE(t.error().starts_with("invalid type: integer `1`, expected a string")) << t.error();
  // `language` sorts before `theme` in the parsed object, so its fault comes first although the
  // text holds it second.
  EXPECT_EQ(v.error(), "invalid type: boolean `false`, expected a string");
}

// Fields such as encoder, codec and position are plain text to the readers: unknown choices, empty
// strings and surrounding spaces are kept as they are, and nothing is normalised on reading.
TEST(SettingsReaders, FreeTextChoicesAndUnknownKeysRoundTrip) {
  json::Value doc = default_document();
  doc["recording"]["encoder"] = "nvidia";
  doc["recording"]["codec"] = "vp9-ish";
  doc["recording"]["storageMode"] = "";
  doc["recording"]["captureMethod"] = "  DXGI ";
  doc["watermark"]["position"] = "middle";
  doc["customGames"] = json::Value::Array{object({{"name", "B"}, {"path", "C:\\b.exe"}}),
                                          object({{"name", "A"}, {"path", "C:\\a.exe"}})};
  // Nested content under an unknown key must be skipped as a whole, without disturbing the keys
  // around it.
  doc["general"]["extra"] = object({{"x", json::Value::Array{1, 2}}});
  auto c = via_text<AppConfig>(json::write(doc));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->recording.encoder, "nvidia");
  EXPECT_EQ(c->recording.codec, "vp9-ish");
  EXPECT_EQ(c->recording.storage_mode, "");
  EXPECT_EQ(c->recording.capture_method, "  DXGI ");
  EXPECT_EQ(c->watermark.position, "middle");
  // Fatal, because the next check indexes the list. The games must keep the document's order, B
  // before A, not be sorted.
  ASSERT_EQ(c->custom_games.size(), 2u);
  EXPECT_EQ(c->custom_games[0].name, "B");
  // Written back: declared order, the unknown key gone, both forms read alike.
  const std::string pretty = *json::to_text_pretty(*c);
  EXPECT_EQ(pretty.find("extra"), std::string::npos);
  EXPECT_EQ(*via_text<AppConfig>(pretty), *c);
  EXPECT_EQ(*via_value<AppConfig>(*json::to_text(*c)), *c);
}

// These parsers trim surrounding white space, including the wide space U+3000, and ignore ASCII
// case before looking up an alias. The JSON readers do neither: `mix` is accepted here as a layout
// but refused in a settings document, as is `System` as a mode.
TEST(AudioAliases, StartArgumentsAcceptTheAliasTables) {
  struct Case {
    std::string_view text;
    // Empty means that the text must be refused.
    std::optional<AudioCaptureMode> mode;
  };
  using M = AudioCaptureMode;
  const Case modes[] = {
      {"off", M::Off},
      {"None", M::Off},
      {"muted", M::Off},
      {" System ", M::System},
      {"desktop", M::System},
      {"DESKTOP_MIX", M::System},
      {"target_process", M::TargetProcess},
      {"target", M::TargetProcess},
      {"game", M::TargetProcess},
      {"window", M::TargetProcess},
      {"target_process_tree", M::TargetProcessTree},
      {"target_tree", M::TargetProcessTree},
      {"game_tree", M::TargetProcessTree},
      {"target_process_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"target_tree_plus_apps", M::TargetProcessTreePlusApps},
      {"\u3000game_voice\t", M::TargetProcessTreePlusApps},
      {"custom", M::Custom},
      {"", std::nullopt},
      {"game voice", std::nullopt},
      {"syst\u0130m", std::nullopt},  // only ASCII letters fold
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(std::string(c.text));
    auto m = parse_audio_capture_mode(c.text);
    if (c.mode) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(*m, *c.mode);
    } else {
      ASSERT_FALSE(m);
      // The message is fixed and does not repeat the text that was refused.
      EXPECT_EQ(m.error(), "unknown audio capture mode");
    }
  }

  struct LayoutCase {
    std::string_view text;
    std::optional<AudioTrackLayout> layout;
  };
  using L = AudioTrackLayout;
  // Inner spaces are not treated as underscores, so `mixed and separate` is refused while
  // `mixed_and_separate` is accepted.
  const LayoutCase layouts[] = {
      {"mixed", L::Mixed},
      {" MIX", L::Mixed},
      {"separate", L::Separate},
      {"separate_tracks", L::Separate},
      {"mixed_and_separate", L::MixedAndSeparate},
      {"Mix_Plus_Separate", L::MixedAndSeparate},
      {"", std::nullopt},
      {"mixed and separate", std::nullopt},
  };
  for (const auto& c : layouts) {
    SCOPED_TRACE(std::string(c.text));
    auto l = parse_audio_track_layout(c.text);
    if (c.layout) {
      ASSERT_TRUE(l) << l.error();
      EXPECT_EQ(*l, *c.layout);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error(), "unknown audio track layout");
    }
  }
}

}  // namespace
}  // namespace torvex::records
