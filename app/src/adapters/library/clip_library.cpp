/*
 * Holds what a clip store can share with another: a fallback walk built on `list`, the order by
 * time, the step from a saved recording to a catalog record, and the text for a look-up that gave
 * no clip. The functions keep no state. A store builds its record with `from_recording` and
 * compares instants with `newer_clip`.
 */
#include "app/src/adapters/library/clip_library.h"

#include "core/src/base/text.h"
#include "core/src/json/utf8.h"

namespace torvex::adapters::library {

LibraryResult<void> ClipLibrary::each(const Visit& visit) {
  auto clips = list();
  if (!clips) return std::unexpected(std::move(clips.error()));
  for (std::size_t i = 0; i < clips->size(); ++i) visit((*clips)[i], i);
  return {};
}

bool newer_clip(const json::TimeTuple& a, const json::TimeTuple& b) {
  // Instants are compared, not clock readings, so 12:00+02:00 and 10:00Z of one day share a second
  // and only the nanoseconds can part them.
  const auto sa = a.unix_seconds();
  const auto sb = b.unix_seconds();
  if (sa != sb) return sa > sb;
  return a.nanosecond > b.nanosecond;
}

std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    const std::size_t n = json::utf8_sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is given up, so a valid character right after it survives: `a\xFFb` becomes
      // `a`, U+FFFD, `b`.
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  return out;
}

LibraryClip from_recording(const records::SavedClip& saved, const json::TimeTuple& now) {
  LibraryClip clip;
  clip.id = saved.id;
  clip.title = saved.title;
  // The trimmed text only decides; a name with outer spaces is kept as given.
  clip.source_name =
      base::trim_whitespace(saved.source_name).empty() ? saved.source_id : saved.source_name;
  clip.duration_seconds = saved.duration_seconds;
  clip.size_bytes = saved.size_bytes;
  clip.width = saved.resolution.width;
  clip.height = saved.resolution.height;
  clip.fps = saved.fps;
  clip.codec = saved.codec;
  clip.container = saved.container;
  clip.created_at = saved.captured_at;
  clip.updated_at = now;
  clip.local_path = path_text_lossy(saved.local_path);
  clip.audio_track_labels = saved.audio_track_labels;
  return clip;
}

std::expected<LibraryClip, std::string> clip_not_found_error(
    LibraryResult<std::optional<LibraryClip>> found, std::string_view id) {
  if (!found) return std::unexpected(found.error().display());
  if (!*found) return std::unexpected(LibraryError::not_found(std::string(id)).display());
  // Both layers are known to hold a value by now, the result and the optional inside it.
  return std::move(**found);
}

}  // namespace torvex::adapters::library
