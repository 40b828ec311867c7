/*
 * Checks how free text selects enum values, using one table for seven parsers. Each row names a
 * parser, an input and the expected text; run calls that parser and turns its value or its error
 * into a string, so different result types can be compared alike. A second test covers white space
 * outside ASCII.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/src/records/enums.h"

namespace torvex::records {
namespace {

// Names the parser in a table row, since the parsers return different types. A failure message
// prints its number: 0 is Encoder, 6 is Provider.
enum class Parser { Encoder, Capture, Codec, Storage, Trim, Variant, Provider };

// The "error: " prefix keeps a failure distinct from a value's text. E must come out the same from
// the result and from the naming function.
template <typename E>
std::string outcome(const std::expected<E, std::string>& r, std::string_view (*name)(E)) {
  return r ? std::string(name(*r)) : "error: " + r.error();
}

// Any value but New is reported as "replace", so a further enumerator would need a branch of its
// own.
std::string_view trim_name(TrimClipMode m) { return m == TrimClipMode::New ? "new" : "replace"; }
std::string_view variant_name(ThumbnailVariant v) {
  return v == ThumbnailVariant::Full ? "full" : "small";
}

// The selected value's wire text, or "error: <text>".
std::string run(Parser p, std::optional<std::string_view> text) {
  // Merges absent with empty text. Only the Variant case passes on the original optional, because
  // its parser tells them apart: absent selects full, while "" is an error.
  const std::string_view t = text.value_or("");
  switch (p) {
    case Parser::Encoder:
      return outcome(parse_encoder_preference(t), json::wire_text<EncoderPreference>);
    case Parser::Capture:
      // This parser returns a plain value and has no error to report, so outcome is not needed.
      return std::string(json::wire_text(parse_capture_method(t)));
    case Parser::Codec:
      return outcome(parse_codec_preference(t), json::wire_text<VideoCodecPreference>);
    case Parser::Storage:
      return outcome(parse_storage_mode(t), json::wire_text<RecordingStorageMode>);
    case Parser::Trim:
      return outcome(parse_trim_mode(t), trim_name);
    case Parser::Variant:
      return outcome(parse_thumbnail_variant(text), variant_name);
    case Parser::Provider:
      return outcome(parse_sign_in_provider(t), sign_in_provider_text);
  }
  // Every enumerator returns inside the switch; this covers any other value.
  return {};
}

// Covers accepted spellings, empty input and refused text. Empty text selects a default for the
// encoder, capture, codec and storage parsers, but is an error for trim mode, variant and
// provider.
TEST(FreeTextParsers, SelectTheirValueOrFailWithTheirText) {
  struct Case {
    Parser parser;
    std::optional<std::string_view> text;
    std::string_view expected;
  };
  // The expected column holds the selected value's text, not the input: "quick_sync" gives "qsv".
  // Trim and variant errors repeat the input unchanged, so " new" leaves two spaces after the
  // colon.
  const Case cases[] = {
      // Trimmed and lower-cased.
      {Parser::Encoder, " NVIDIA ", "nvenc"},
      {Parser::Encoder, "\tMF\n", "media_foundation"},
      {Parser::Encoder, "Compatibility", "media_foundation"},
      {Parser::Encoder, "quick_sync", "qsv"},
      {Parser::Encoder, "quick sync", "error: unknown encoder preference"},
      {Parser::Encoder, "GPU", "auto"},
      {Parser::Encoder, "", "auto"},
      {Parser::Encoder, "   ", "auto"},
      {Parser::Encoder, "x265", "error: unknown encoder preference"},
      // Never fails: anything but wgc or dxgi is auto.
      {Parser::Capture, "DXGI", "dxgi"},
      {Parser::Capture, " wgc ", "wgc"},
      {Parser::Capture, "anything", "auto"},
      {Parser::Capture, "", "auto"},
      {Parser::Codec, "H.265", "hevc"},
      {Parser::Codec, " AVC", "h264"},
      {Parser::Codec, "", "auto"},
      {Parser::Codec, "vp9", "error: unknown codec preference"},
      {Parser::Storage, "Files", "disk"},
      {Parser::Storage, "MEMORY", "ram"},
      {Parser::Storage, "", "ram"},
      {Parser::Storage, "tape", "error: unknown recording storage mode"},
      // Exact texts: no trimming, no case folding.
      {Parser::Trim, "copy", "new"},
      {Parser::Trim, "save_as_new", "new"},
      {Parser::Trim, "edit_current", "replace"},
      {Parser::Trim, "overwrite", "replace"},
      {Parser::Trim, "Copy", "error: unknown trim mode: Copy"},
      {Parser::Trim, " new", "error: unknown trim mode:  new"},
      {Parser::Trim, "", "error: unknown trim mode: "},
      {Parser::Variant, std::nullopt, "full"},
      {Parser::Variant, "sm", "small"},
      {Parser::Variant, "SM", "error: unknown thumbnail variant: SM"},
      {Parser::Variant, "", "error: unknown thumbnail variant: "},
      {Parser::Provider, "discord", "discord"},
      {Parser::Provider, "steam", "steam"},
      {Parser::Provider, "Steam", "error: Unsupported sign-in provider."},
      {Parser::Provider, "", "error: Unsupported sign-in provider."},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the added text tells which row
    // failed.
    EXPECT_EQ(run(c.parser, c.text), c.expected)
        << "parser " << static_cast<int>(c.parser) << " text \"" << c.text.value_or("<absent>")
        << "\"";
  }
}

// Trimming removes Unicode white space, not only ASCII: an ideographic space
// (U+3000) or a no-break space (U+00A0) around the text is dropped.
TEST(FreeTextParsers, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(run(Parser::Encoder, "\u3000NVIDIA\u3000"), "nvenc");
  // Uses a different space at each end, so both ends and both characters are exercised.
  EXPECT_EQ(run(Parser::Storage, "\u00a0disk\u3000"), "disk");
  // Inside the text it still counts as a character.
  EXPECT_EQ(run(Parser::Encoder, "quick\u3000sync"), "error: unknown encoder preference");
}

}  // namespace
}  // namespace torvex::records
