/*
 * Turns a catalog clip with tuple times into the form with text times, by two routes that must
 * agree: to_clip_record builds a ClipRecord, while write_clip_record sends the same JSON straight
 * to a writer. The first copies each field by hand and the second walks the field table, so a new
 * ClipForm field needs both a line here and a table entry.
 */
#include "app/src/records/results_clips.h"

#include <type_traits>

#include "app/src/records/rfc3339.h"
#include "core/src/json/codec.h"
#include "core/src/json/writer.h"

namespace torvex::records {

ClipRecord to_clip_record(const LibraryClip& clip) {
  ClipRecord out;
  out.id = clip.id;
  out.title = clip.title;
  out.source_name = clip.source_name;
  out.duration_seconds = clip.duration_seconds;
  out.size_bytes = clip.size_bytes;
  out.width = clip.width;
  out.height = clip.height;
  out.fps = clip.fps;
  out.codec = clip.codec;
  out.container = clip.container;
  out.created_at = format_timestamp_text(clip.created_at);
  out.updated_at = format_timestamp_text(clip.updated_at);
  out.starred = clip.starred;
  out.tags = clip.tags;
  out.local_path = clip.local_path;
  out.cloud_state = clip.cloud_state;
  out.remote_clip_id = clip.remote_clip_id;
  out.remote_key = clip.remote_key;
  out.share_url = clip.share_url;
  // An absent expiry stays absent instead of becoming the text of a default time.
  if (clip.share_expires_at) out.share_expires_at = format_timestamp_text(*clip.share_expires_at);
  out.view_count = clip.view_count;
  out.thumb_path = clip.thumb_path;
  out.thumb_url = clip.thumb_url;
  out.audio_track_labels = clip.audio_track_labels;
  return out;
}

void write_clip_record(json::Writer& w, const LibraryClip& clip) {
  // The record's own fields in its own order; only the times change form.
  w.begin_object();
  // The comma fold inside runs left to right, so keys come out in table order, from id to
  // audio_track_labels.
  std::apply(
      [&](const auto&... spec) {
        auto field = [&](const auto& s) {
          using M = typename std::remove_cvref_t<decltype(s)>::Member;
          const M& v = clip.*s.member;
          w.key(s.key);
          // Chosen per field at compile time from the member's type, so a further time field needs
          // no change here.
          if constexpr (std::is_same_v<M, json::TimeTuple>) {
            w.string_value(format_timestamp_text(v));
          } else if constexpr (std::is_same_v<M, std::optional<json::TimeTuple>>) {
            if (v) {
              w.string_value(format_timestamp_text(*v));
            } else {
              // The key is already written, so an absent time still needs a value.
              w.null_value();
            }
          } else {
            json::Codec<M>::write(w, v);
          }
        };
        (field(spec), ...);
      },
      json::RecordDesc<LibraryClip>::fields);
  w.end_object();
}

}  // namespace torvex::records
