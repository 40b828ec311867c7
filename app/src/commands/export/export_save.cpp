/*
 * Stores an exported MP4 from a request body, either as a new library clip or at a path the caller
 * names. A header picks the way, and the answer is the new clip's id or the destination path. Both
 * ways write through a replacing file write, so an existing file is not overwritten in place. The
 * library way then probes the written file, builds the catalog entry from the probe and the source
 * clip, and stores it; if either the probe or the catalog fails, the new file is removed again.
 * The functions keep no state of their own.
 */
#include "app/src/commands/export/export_save.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/dispatch/headers.h"
#include "core/src/base/uuid.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;
using adapters::library::LibraryClip;

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::export";

// The detail is appended as it is, so a text that takes one ends in ": " itself.
std::unexpected<std::string> save_failure(std::string_view what, std::string_view detail = {}) {
  return std::unexpected(fmt::format("save_exported_clip: {}{}", what, detail));
}

std::string_view body_text(const dispatch::RawBody& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Half away from zero, then into 1 .. u32 max: a clip never lasts 0 s.
std::uint32_t whole_seconds(double seconds) {
  const double rounded = std::round(seconds);
  // Written as a negation so that NaN, for which the comparison is false, gives 1 as well. 0.4
  // also gives 1, and 2.5 gives 3.
  if (!(rounded >= 1)) return 1;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // 5e9 gives 4294967295; casting a double outside the type's range would be undefined.
  return rounded >= kMax ? std::numeric_limits<std::uint32_t>::max()
                         : static_cast<std::uint32_t>(rounded);
}

// A failed stat does not fail the save: the caller passes the size of the body it has just written
// as the fallback.
std::uint64_t size_on_disk(const fs::path& path, std::uint64_t fallback) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

LibraryClip new_library_clip(library::LibraryState& library, const dispatch::Headers& headers,
                             const adapters::recording::muxer::Mp4VideoSummary& video,
                             std::string id, const fs::path& path, std::uint64_t body_size) {
  LibraryClip clip;
  clip.id = std::move(id);
  clip.title = "Edited clip";
  clip.source_name = "Editor";
  auto source_id = decoded_header_value(headers, "x-source-clip-id");
  // Without a source id, or with one the catalog does not hold, the default title and source name
  // stay and no tags are set.
  if (source_id && !source_id->empty()) {
    // An unreadable catalog only costs the new clip its inherited names.
    auto found = library.library->get(*source_id);
    if (found && *found) {
      const LibraryClip& source = **found;
      clip.title = source.title + " (edited)";
      clip.source_name = source.source_name;
      clip.tags = source.tags;
    }
  }
  clip.duration_seconds = whole_seconds(video.duration_seconds);
  clip.size_bytes = size_on_disk(path, body_size);
  clip.width = video.width;
  clip.height = video.height;
  clip.fps = video.fps;
  clip.codec = std::string(video.codec);
  clip.container = "mp4";
  clip.created_at = adapters::library::utc_now();
  // One clock reading serves both, so a new clip's two times are equal.
  clip.updated_at = clip.created_at;
  clip.local_path = adapters::library::path_text_lossy(path);
  return clip;
}

std::expected<std::string, std::string> save_into_library(library::LibraryState& library,
                                                          const dispatch::Request& request,
                                                          const dispatch::RawBody& body) {
  const fs::path dir = adapters::recording::active_clips_dir();
  if (auto made = platform::fs::create_folders(dir); !made) {
    return save_failure("could not create clips folder: ", made.error().message);
  }
  // The id names both the file and the catalog entry; it is moved into the clip only after the
  // path has been built from it.
  std::string id = base::uuid_v7().to_string();
  const fs::path path = dir / (id + ".mp4");
  // Through a flushed temporary file: a failed or interrupted write never
  // leaves a partial clip under the clip's own name.
  if (auto written = platform::fs::replace_file_contents(path, body_text(body)); !written) {
    return save_failure("could not write the export: ", written.error().message);
  }
  // Until now the body was checked only for being non-empty, so this is where bytes without a
  // readable video track are turned away. The file is deleted again, as no catalog entry will name
  // it.
  auto video = adapters::recording::muxer::probe_mp4_video_track(path);
  if (!video) {
    platform::fs::remove_file_quietly(path);
    return save_failure("could not inspect the export: ", video.error().display());
  }
  auto clip = new_library_clip(library, request.headers, *video, std::move(id), path, body.size());
  // The entry goes in last, once the file is in place and probed. If it cannot be stored, the file
  // is removed too, since nothing would list it.
  auto stored = library.library->upsert(clip);
  if (!stored) {
    platform::fs::remove_file_quietly(path);
    return save_failure("could not save the new clip: ", stored.error().display());
  }
  TORVEX_INFO(kTarget, "saved an editor export as a new library clip",
              log::display("clip_id", stored->id));
  return stored->id;
}

std::expected<std::string, std::string> save_to_file(const dispatch::Request& request,
                                                     const dispatch::RawBody& body) {
  auto dest = decoded_header_value(request.headers, "x-dest-path");
  if (!dest || dest->empty()) return save_failure("missing x-dest-path header");
  // The file system would stop at the NUL and write somewhere other than
  // the path we answer.
  if (dest->find('\0') != std::string::npos) {
    return save_failure("the destination path contains a NUL character");
  }
  const fs::path path(*dest);
  // A bare name such as "clip.mp4" has an empty parent, so there is no folder to make.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::fs::create_folders(parent); !made) {
      return save_failure("could not create folder: ", made.error().message);
    }
  }
  // Never over the user's file in place: a full disk would destroy it.
  if (auto written = platform::fs::replace_file_contents(path, body_text(body)); !written) {
    return save_failure("could not write the export: ", written.error().message);
  }
  // Answers the decoded header text itself, not a normalised path; path holds its own copy, so the
  // text can be moved out.
  return std::move(*dest);
}

}  // namespace

// Percent-encoding lets a header carry text it could not hold directly: "my%20clip.mp4" becomes
// "my clip.mp4". Since "%00" decodes to a NUL, a caller that uses the value as a path has to look
// for one.
std::optional<std::string> decoded_header_value(const dispatch::Headers& headers,
                                                std::string_view name) {
  auto raw = dispatch::header_value(headers, name);
  if (!raw) return std::nullopt;
  return dispatch::percent_decode(*raw);
}

std::expected<std::string, std::string> store_exported_clip(library::LibraryState& library,
                                                            const dispatch::Request& request) {
  const dispatch::RawBody* body = request.raw();
  if (!body) return save_failure("expected raw MP4 bytes in the request body");
  if (body->empty()) return save_failure("empty export payload");
  // An absent header compares unequal to "1", so only that exact value selects the library;
  // anything else needs a destination path.
  if (decoded_header_value(request.headers, "x-into-library") == "1") {
    return save_into_library(library, request, *body);
  }
  return save_to_file(request, *body);
}

}  // namespace torvex::commands::exporting
