/*
 * Cuts a local MP4 clip to a time range and stores the result as a new clip or in place of the old
 * bytes. Both modes first write a separate output file, so a failed cut leaves the source as it
 * was. An overwrite then blocks uploads, removes the share and the remote copy, and swaps the
 * output in by renames. The catalog record is written last, once the final file is in place. Two
 * guards, one against parallel overwrites and one against uploads, are held until the function
 * returns.
 */
#include "app/src/commands/library/trim.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/adapters/recording/muxer/mp4_trim.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "app/src/adapters/recording/recording_error.h"
#include "app/src/commands/cloud/in_flight_guard.h"
#include "app/src/commands/editor_project/project_files.h"
#include "app/src/commands/library/blocking.h"
#include "app/src/commands/library/clip_delete.h"
#include "app/src/commands/library/thumbnails.h"
#include "app/src/records/enums.h"
#include "core/src/base/uuid.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"

namespace torvex::commands::library {
namespace {

namespace fs = std::filesystem;
namespace muxer = adapters::recording::muxer;
using records::LibraryClip;
using records::TrimClipMode;

constexpr std::string_view kTrimTarget = "torvex_desktop_lib::commands::library";

std::string io_text(const std::error_code& ec) {
  return adapters::recording::io_error_text(ec.value());
}

// Any stat failure counts as absent, not just a missing file. A directory counts as present.
bool has_metadata(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Both overwrites of one clip would write the same temporary file and swap
// it in turn: only one may run at a time.
class OverwriteGuard {
 public:
  // Never waits for the other trim: when the id is already in the set, the insert reports false
  // and the caller gets nothing.
  static std::optional<OverwriteGuard> claim(std::string_view id) {
    std::lock_guard lock(mutex());
    if (!running().emplace(id).second) return std::nullopt;
    return OverwriteGuard(std::string(id));
  }
  // The moved-from guard is left without an id, so its destructor does not release a claim that
  // now belongs to the new guard.
  OverwriteGuard(OverwriteGuard&& other) noexcept : id_(std::exchange(other.id_, {})) {}
  OverwriteGuard(const OverwriteGuard&) = delete;
  OverwriteGuard& operator=(const OverwriteGuard&) = delete;
  OverwriteGuard& operator=(OverwriteGuard&&) = delete;
  ~OverwriteGuard() {
    if (!id_) return;
    std::lock_guard lock(mutex());
    running().erase(*id_);
  }

 private:
  explicit OverwriteGuard(std::string id) : id_(std::move(id)) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Shared by the whole process and touched only under mutex(). An id stays in the set exactly as
  // long as a guard holding it lives.
  static std::set<std::string, std::less<>>& running() {
    static std::set<std::string, std::less<>> ids;
    return ids;
  }
  std::optional<std::string> id_;
};

// No value means the file could not be read as MP4, which differs from zero, a readable file
// without audio tracks.
std::optional<std::size_t> audio_track_count(const fs::path& path) {
  auto reader = muxer::read_mp4_file_mapped(path);
  if (!reader) return std::nullopt;
  auto tracks = muxer::read_mp4_tracks(*reader, path);
  if (!tracks) return std::nullopt;
  return tracks->audio_tracks.size();
}

// The trim keeps every AAC track in track order, so the labels still name
// the output's tracks when both files hold as many tracks as there are labels.
std::vector<std::string> labels_after_trim(const LibraryClip& clip, const fs::path& source,
                                           const fs::path& output) {
  if (clip.audio_track_labels.empty()) return {};
  const auto before = audio_track_count(source);
  const auto after = audio_track_count(output);
  // With two labels, two tracks before and one after, no label can be matched to a track for
  // certain, so all are dropped. An unreadable file has the same effect.
  if (!before || !after || *before != *after || *after != clip.audio_track_labels.size()) {
    return {};
  }
  return clip.audio_track_labels;
}

std::uint64_t file_size_or(const fs::path& path, std::uint64_t fallback) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? fallback : static_cast<std::uint64_t>(size);
}

// Cloud, share and thumbnail fields are cleared because they describe the untrimmed bytes. Id,
// title, path, size and times are left to the caller, as they depend on the mode.
void apply_trim_result(LibraryClip& clip, const muxer::Mp4TrimResult& result) {
  clip.duration_seconds = result.duration_seconds;
  clip.width = result.width;
  clip.height = result.height;
  clip.fps = result.fps;
  clip.codec = result.codec;
  clip.container = "mp4";
  clip.cloud_state = records::CloudState::None;
  clip.remote_clip_id.reset();
  clip.remote_key.reset();
  clip.share_url.reset();
  clip.share_expires_at.reset();
  clip.thumb_path.reset();
  clip.thumb_url.reset();
}

}  // namespace

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  // The error_code form reports failure without throwing, which replace_with_backup relies on to
  // run its restoring rename.
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

fs::path trim_temp_path(const fs::path& clip) {
  // "a/x.mp4" becomes "a/x.trim.tmp.mp4". Staying in the clip's folder lets the later swap be a
  // plain rename.
  return fs::path(clip).replace_extension("trim.tmp.mp4");
}

fs::path trim_backup_path(const fs::path& clip) {
  return fs::path(clip).replace_extension("pretrim.bak.mp4");
}

std::expected<void, std::error_code> replace_with_backup(const fs::path& temp,
                                                         const fs::path& target,
                                                         const RenameFn& rename) {
  // Without a target there are no bytes to protect, so the backup steps are skipped.
  if (!has_metadata(target)) {
    if (auto failed = rename(temp, target)) return std::unexpected(failed);
    return {};
  }
  const auto backup = trim_backup_path(target);
  std::error_code ec;
  // Clears a backup left by an earlier run. A missing one is no error, and a real failure stops
  // here with the target still untouched.
  fs::remove(backup, ec);
  if (ec) return std::unexpected(ec);
  // The old file is moved aside before the new one takes its name, so a failed second rename can
  // be undone from the backup.
  if (auto failed = rename(target, backup)) return std::unexpected(failed);
  if (auto failed = rename(temp, target)) {
    // If this fails too, the untrimmed bytes stay under the backup's name.
    (void)rename(backup, target);
    return std::unexpected(failed);
  }
  // The new bytes are already in place, so a failure here is ignored. The next overwrite removes
  // the leftover backup before it starts.
  fs::remove(backup, ec);
  return {};
}

std::expected<LibraryClip, std::string> trim_local_clip(app::AppHandle& app, auth::AuthState& auth,
                                                        LibraryState& library,
                                                        const TrimCloud& cloud, std::string_view id,
                                                        double start_seconds, double end_seconds,
                                                        std::string_view mode_text) {
  auto mode = records::parse_trim_mode(mode_text);
  if (!mode) return std::unexpected(mode.error());
  const bool overwrite = *mode == TrimClipMode::Replace;

  auto found = library.library->get(id);
  if (!found) return std::unexpected(found.error().message());
  if (!*found) {
    return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
  }
  // A snapshot from before the trim. Later decisions about the share, remote copy and thumbnails
  // use it, so it stays const and changes go into a separate record.
  const LibraryClip clip = std::move(**found);
  if (!clip.local_path) return std::unexpected(std::string("trim requires a local clip file"));
  const fs::path source(*clip.local_path);
  // The comparison is case-sensitive: "clip.MP4" is refused.
  if (source.extension() != ".mp4") {
    return std::unexpected(std::string("native trim currently supports local MP4 clips only"));
  }
  if (!has_metadata(source)) {
    return std::unexpected("local clip file is missing: " + *clip.local_path);
  }

  const fs::path clips_dir = adapters::recording::default_clips_dir();
  // An existing folder sets no error, so only the error code is tested and the returned bool is
  // ignored.
  auto made = run_blocking_value<std::error_code>(app, [&] {
    std::error_code ec;
    fs::create_directories(clips_dir, ec);
    return ec;
  });
  if (made) return std::unexpected(io_text(made));

  // Claimed before the temporary file is created and released on every return path by the
  // destructor. Saving as new needs no claim, since a fresh UUID gives each run its own output
  // name.
  const std::optional<OverwriteGuard> guard =
      overwrite ? OverwriteGuard::claim(id) : std::optional<OverwriteGuard>();
  if (overwrite && !guard)
    return std::unexpected(std::string("this clip is already being trimmed"));
  std::string new_id;
  fs::path output;
  if (overwrite) {
    output = trim_temp_path(source);
  } else {
    new_id = base::uuid_v7().to_string();
    output = clips_dir / (new_id + ".mp4");
  }

  auto trimmed = muxer::trim_mp4(source, output, start_seconds, end_seconds);
  if (!trimmed) {
    // A trim that fails midway may have left a partial file.
    platform::fs::remove_file_quietly(output);
    return std::unexpected(trimmed.error().display());
  }
  // Must run before the swap: afterwards the source path holds the trimmed bytes and the output
  // path is gone, so the track counts could not be compared.
  auto labels = labels_after_trim(clip, source, output);

  // Held from the upload test to the upsert: no upload of this clip can
  // start in between and read bytes that are being replaced.
  std::optional<commands::cloud::CloudSyncInFlightGuard> upload_guard;
  if (overwrite) {
    // For failures before the swap, when the output is still a temporary file that nothing refers
    // to.
    auto fail = [&](std::string text) -> std::expected<LibraryClip, std::string> {
      platform::fs::remove_file_quietly(output);
      return std::unexpected(std::move(text));
    };
    constexpr std::string_view kUploadRunning =
        "wait for the cloud upload to finish before overwriting this clip";
    auto guard = commands::cloud::CloudSyncInFlightGuard::acquire(id);
    if (!guard) return fail(guard.error());
    // An empty inner value means the guard was not granted. The state read at the start is tested
    // too, so a clip marked as uploading is refused even when the guard is free.
    if (!*guard || clip.cloud_state == records::CloudState::Uploading) {
      return fail(std::string(kUploadRunning));
    }
    // Moved out of this block's local variable, which would otherwise release the upload guard at
    // the closing brace, before the catalog is updated.
    upload_guard.emplace(std::move(**guard));
    // Share and remote copy go before the swap. If either removal fails, the command stops with
    // the local file still untrimmed, though a share already removed stays removed.
    if (clip.share_url) {
      if (auto removed = cloud.shares.remove_public_share(auth, library, id); !removed) {
        return fail("could not remove the public share before overwriting clip bytes: " +
                    removed.error());
      }
    }
    // An empty remote id names no cloud copy.
    if (clip.remote_clip_id && !clip.remote_clip_id->empty()) {
      if (auto removed = cloud.remote.delete_remote_clip(auth, library, id); !removed) {
        return fail("could not remove the previous cloud backup before overwriting clip bytes: " +
                    removed.error());
      }
    }
    if (auto swapped = replace_with_backup(output, source); !swapped) {
      return std::unexpected(io_text(swapped.error()));
    }
    // Done after the swap, so an overwrite that failed earlier keeps the clip's editor project.
    editor_project::remove_editor_project_for_clip(app, id);
  }

  const auto now = adapters::library::utc_now();
  // After an overwrite the output has been renamed onto the source, so its temporary name no
  // longer exists.
  const fs::path final_file = overwrite ? source : output;
  const std::uint64_t size = file_size_or(final_file, trimmed->size_bytes);
  // A new clip leaves these files alone because the original clip still uses them. The path comes
  // from the snapshot, as the record's own is about to be cleared.
  if (overwrite && clip.thumb_path) {
    remove_clip_artifact(*clip.thumb_path, "stale clip thumbnail after trim");
    remove_clip_artifact(small_thumb_path(*clip.thumb_path),
                         "stale clip grid thumbnail after trim");
  }

  LibraryClip record = clip;
  apply_trim_result(record, *trimmed);
  record.size_bytes = size;
  record.updated_at = now;
  record.audio_track_labels = std::move(labels);
  record.local_path = adapters::library::path_text_lossy(final_file);
  // A clip titled "Ace" is saved as "Ace (trimmed)" with its own id, creation time and a view
  // count of zero. Fields not set here or by the trim result, such as star and tags, carry over.
  if (!overwrite) {
    record.id = new_id;
    record.title = clip.title + " (trimmed)";
    record.created_at = now;
    record.view_count = 0;
  }

  TORVEX_INFO(kTrimTarget, "trimmed clip with native MP4 stream copy",
              log::display("clip_id", record.id),
              log::display("mode", overwrite ? "Overwrite" : "SaveAsNew"),
              log::display("requested_start", start_seconds),
              log::display("actual_start", trimmed->actual_start_seconds),
              log::display("requested_end", end_seconds));

  if (overwrite) {
    // Edits made while the trim ran (title, star, tags) are kept, not
    // overwritten by the record read at the start.
    if (auto fresh = library.library->get(id); fresh && *fresh) {
      record.title = (*fresh)->title;
      record.starred = (*fresh)->starred;
      record.tags = (*fresh)->tags;
    }
  }
  auto stored = library.library->upsert(record);
  if (!stored) {
    // A new file without a record would be unreachable, so it is deleted. After an overwrite the
    // file stays, because it is the clip itself.
    if (!overwrite) platform::fs::remove_file_quietly(output);
    return std::unexpected(stored.error().message());
  }
  return std::move(*stored);
}

}  // namespace torvex::commands::library
