#pragma once
// The catalog clip in its two interface forms and the result of a clip save.
// `LibraryClip` and `ClipRecord` share the 24 keys; the first writes its times
// as time tuples, the second as RFC 3339 text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/records/enums.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"

namespace torvex::records {

/// One catalog clip; `Time` is the form its three times take.
template <typename Time>
struct ClipForm {
  std::string id;
  std::string title;
  std::string source_name;
  std::uint32_t duration_seconds = 0;
  std::uint64_t size_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string codec;
  std::string container;
  Time created_at{};
  Time updated_at{};
  bool starred = false;
  std::vector<std::string> tags;
  std::optional<std::string> local_path;  // absent: the clip exists only in the cloud
  CloudState cloud_state = CloudState::None;
  std::optional<std::string> remote_clip_id;
  std::optional<std::string> remote_key;
  std::optional<std::string> share_url;
  std::optional<Time> share_expires_at;  // absent: the link never expires
  std::uint32_t view_count = 0;
  std::optional<std::string> thumb_path;
  std::optional<std::string> thumb_url;
  std::vector<std::string> audio_track_labels;

  bool operator==(const ClipForm&) const = default;
};

using LibraryClip = ClipForm<json::TimeTuple>;
using ClipRecord = ClipForm<std::string>;

/// The same clip with its times as `format_timestamp_text` gives them.
ClipRecord to_clip_record(const LibraryClip& clip);

}  // namespace torvex::records

namespace torvex::json {
class Writer;
}

namespace torvex::records {

/// Writes `clip` as the JSON of its `ClipRecord`, without building the record.
void write_clip_record(json::Writer& w, const LibraryClip& clip);

struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const VideoSize&) const = default;
};

/// The result of a clip save. Writing it fails when a path is not UTF-8.
struct SavedClip {
  std::string id;
  std::string title;
  std::filesystem::path local_path;
  ClipArtifactKind artifact_kind = ClipArtifactKind::SingleFile;
  std::vector<std::filesystem::path> segment_paths;
  std::uint32_t duration_seconds = 0;
  std::uint64_t size_bytes = 0;
  json::TimeTuple captured_at;
  std::string source_id;
  std::string source_name;
  VideoSize resolution;
  std::uint32_t fps = 0;
  std::string codec;
  std::string container;
  std::vector<std::string> audio_track_labels;
  /// Saved into the default clips folder because the active location could
  /// not take it; not part of the JSON form, the notice tells the user.
  bool in_fallback_folder = false;

  bool operator==(const SavedClip&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <typename Time>
struct RecordDesc<records::ClipForm<Time>> {
  using R = records::ClipForm<Time>;
  static constexpr std::string_view name =
      std::is_same_v<Time, TimeTuple> ? "LibraryClip" : "ClipRecord";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("title", &R::title),
      required("source_name", &R::source_name), required("duration_seconds", &R::duration_seconds),
      required("size_bytes", &R::size_bytes), required("width", &R::width),
      required("height", &R::height), required("fps", &R::fps), required("codec", &R::codec),
      required("container", &R::container), required("created_at", &R::created_at),
      required("updated_at", &R::updated_at), required("starred", &R::starred),
      required("tags", &R::tags), optional("local_path", &R::local_path),
      required("cloud_state", &R::cloud_state), optional("remote_clip_id", &R::remote_clip_id),
      optional("remote_key", &R::remote_key), optional("share_url", &R::share_url),
      optional("share_expires_at", &R::share_expires_at), required("view_count", &R::view_count),
      optional("thumb_path", &R::thumb_path), optional("thumb_url", &R::thumb_url),
      required("audio_track_labels", &R::audio_track_labels));
};

template <>
struct RecordDesc<records::VideoSize> {
  using R = records::VideoSize;
  static constexpr std::string_view name = "VideoSize";
  static constexpr auto fields =
      std::make_tuple(required("width", &R::width), required("height", &R::height));
};

template <>
struct RecordDesc<records::SavedClip> {
  using R = records::SavedClip;
  static constexpr std::string_view name = "SavedClip";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("title", &R::title), required("local_path", &R::local_path),
      required("artifact_kind", &R::artifact_kind), required("segment_paths", &R::segment_paths),
      required("duration_seconds", &R::duration_seconds), required("size_bytes", &R::size_bytes),
      required("captured_at", &R::captured_at), required("source_id", &R::source_id),
      required("source_name", &R::source_name), required("resolution", &R::resolution),
      required("fps", &R::fps), required("codec", &R::codec), required("container", &R::container),
      required("audio_track_labels", &R::audio_track_labels));
};

}  // namespace torvex::json
