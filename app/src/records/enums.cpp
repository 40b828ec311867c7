/*
 * Turns free-text settings and command arguments into enumerators. Encoder, codec, storage and
 * trim texts are looked up in tables where several words may lead to one enumerator; the remaining
 * parsers compare directly. Unknown text comes back as an error string for the caller to show or
 * handle, except for the capture method, which falls back to Auto. The words accepted here are
 * kept apart from the wire texts in the header, so a new enumerator has to be added in both
 * places.
 */
#include "app/src/records/enums.h"

#include "core/src/base/name_table.h"
#include "core/src/base/text.h"

namespace torvex::records {
namespace {

// Used for the capture method, which is compared directly: " WGC " becomes "wgc". The table
// parsers hand their text over as it came.
std::string normalized(std::string_view text) {
  return base::ascii_lower(base::trim_whitespace(text));
}

}  // namespace

CaptureMethod parse_capture_method(std::string_view text) {
  const std::string t = normalized(text);
  if (t == "wgc") return CaptureMethod::Wgc;
  if (t == "dxgi") return CaptureMethod::Dxgi;
  return CaptureMethod::Auto;
}

// Accepts vendor names and everyday words beside the wire texts: "nvidia" selects Nvenc, "gpu"
// selects Auto and "compatibility" selects MediaFoundation. Each wire text of EncoderPreference is
// among the keys, so a value written out can be read back.
std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text) {
  using E = EncoderPreference;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Auto},
      {"auto", E::Auto},
      {"gpu", E::Auto},
      {"compatibility", E::MediaFoundation},
      {"media_foundation", E::MediaFoundation},
      {"mediafoundation", E::MediaFoundation},
      {"mf", E::MediaFoundation},
      {"nvenc", E::Nvenc},
      {"nvidia", E::Nvenc},
      {"amf", E::Amf},
      {"amd", E::Amf},
      {"qsv", E::Qsv},
      {"intel", E::Qsv},
      {"quicksync", E::Qsv},
      {"quick_sync", E::Qsv},
      {"software", E::Software},
      {"cpu", E::Software},
      {"x264", E::Software},
  };
  if (auto e = base::find_name_folded(text, kTable)) return *e;
  return std::unexpected(std::string("unknown encoder preference"));
}

// Different spellings of one standard share an enumerator: "avc" and "h.264" both give H264,
// "h265" gives Hevc. The error text leaves out the rejected input.
std::expected<VideoCodecPreference, std::string> parse_codec_preference(std::string_view text) {
  using E = VideoCodecPreference;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Auto},      {"auto", E::Auto},  {"h264", E::H264},
      {"h.264", E::H264}, {"avc", E::H264},   {"hevc", E::Hevc},
      {"h265", E::Hevc},  {"h.265", E::Hevc}, {"av1", E::Av1},
  };
  if (auto e = base::find_name_folded(text, kTable)) return *e;
  return std::unexpected(std::string("unknown codec preference"));
}

// "memory" selects Ram like "ram" does, and "file" or "files" select Disk.
std::expected<RecordingStorageMode, std::string> parse_storage_mode(std::string_view text) {
  using E = RecordingStorageMode;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"", E::Ram},      {"ram", E::Ram},   {"memory", E::Ram},
      {"disk", E::Disk}, {"file", E::Disk}, {"files", E::Disk},
  };
  if (auto e = base::find_name_folded(text, kTable)) return *e;
  return std::unexpected(std::string("unknown recording storage mode"));
}

std::expected<TrimClipMode, std::string> parse_trim_mode(std::string_view text) {
  using E = TrimClipMode;
  static constexpr std::pair<std::string_view, E> kTable[] = {
      {"new", E::New},         {"copy", E::New},          {"save_as_new", E::New},
      {"replace", E::Replace}, {"overwrite", E::Replace}, {"edit_current", E::Replace},
  };
  // Uses the lookup without folding, unlike the settings above, so "Replace" with a capital is
  // refused, and the error repeats the text as given.
  if (auto e = base::find_name(text, kTable)) return *e;
  return std::unexpected("unknown trim mode: " + std::string(text));
}

std::expected<ThumbnailVariant, std::string> parse_thumbnail_variant(
    std::optional<std::string_view> text) {
  // Full size is chosen only by leaving the argument out; even the text "full" is an error.
  if (!text) return ThumbnailVariant::Full;
  if (*text == "sm") return ThumbnailVariant::Small;
  return std::unexpected("unknown thumbnail variant: " + std::string(*text));
}

std::expected<SignInProvider, std::string> parse_sign_in_provider(std::string_view text) {
  if (text == "steam") return SignInProvider::Steam;
  if (text == "discord") return SignInProvider::Discord;
  return std::unexpected(std::string("Unsupported sign-in provider."));
}

// The inverse of parse_sign_in_provider. Whatever is not Steam is written as "discord", so a third
// provider needs its own case here as well as in the parser.
std::string_view sign_in_provider_text(SignInProvider provider) {
  return provider == SignInProvider::Steam ? "steam" : "discord";
}

}  // namespace torvex::records
