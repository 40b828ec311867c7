#include "app/src/records/results_clips.h"

#include "app/src/records/rfc3339.h"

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
  if (clip.share_expires_at) out.share_expires_at = format_timestamp_text(*clip.share_expires_at);
  out.view_count = clip.view_count;
  out.thumb_path = clip.thumb_path;
  out.thumb_url = clip.thumb_url;
  out.audio_track_labels = clip.audio_track_labels;
  return out;
}

}  // namespace torvex::records
