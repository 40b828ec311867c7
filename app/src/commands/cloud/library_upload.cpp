/*
 * Backs up one clip on the calling thread, turning callback calls into waits with await_answer.
 * sync_library_clip takes the in-flight guard, checks the local file and marks the record
 * uploading; upload_video then re-encodes, measures, probes and sends the temporary file, and
 * upload_thumbnail follows once a remote id is known. A failed video step puts the record back to
 * none, while a failed thumbnail leaves the clip synced. After a crash, the start-up functions
 * find leftover files by their names and leftover records by their uploading state.
 */
#include "app/src/commands/cloud/library_upload.h"

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/src/commands/cloud/in_flight_guard.h"
#include "app/src/commands/cloud/library_restore.h"
#include "app/src/commands/cloud/share_bounds.h"
#include "app/src/commands/cloud/share_transcode.h"
#include "app/src/commands/cloud/temp_files.h"
#include "app/src/commands/editor_project/project_files.h"
#include "app/src/records/cloud_clips_rules.h"
#include "core/src/json/uuid_text.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;
using records::CloudState;
using records::LibraryClip;
using Outcome = std::expected<LibraryClip, std::string>;

// Bounds go by the longer and the shorter side, so a landscape clip fits 1920x1080 and a portrait
// clip 1080x1920.
constexpr std::uint32_t kLongBound = 1920;
constexpr std::uint32_t kShortBound = 1080;
constexpr std::uint32_t kFpsCap = 60;

std::string catalog_text(const torvex::library::LibraryError& error) { return error.display(); }

// Back to none with the remote values the clip had; the result is ignored.
void fall_back_to_none(adapters::library::ClipLibrary& library, const LibraryClip& clip) {
  (void)library.set_cloud_state(clip.id, CloudState::None, clip.remote_clip_id, clip.remote_key,
                                clip.thumb_url);
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(share_transcode::software_copy_path(file), ec);
}

// Takes off one known ending and lets is_clip_temp_stem judge the rest. It has to accept the names
// sync_library_clip builds as "{id}-{nanos}.mp4"; if the two drift apart, leftovers of a crash
// stay on disk.
bool is_transcode_name(std::string_view name) {
  constexpr std::string_view kMp4 = ".mp4";
  if (name.ends_with(share_transcode::kSoftwareCopySuffix)) {
    name.remove_suffix(share_transcode::kSoftwareCopySuffix.size());
  } else if (name.ends_with(kMp4)) {
    name.remove_suffix(kMp4.size());
  } else {
    return false;
  }
  return is_clip_temp_stem(name);
}

std::expected<std::uint64_t, std::string> measure(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected("failed to inspect transcoded library clip: " + ec.message());
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string("transcoded library clip is too large"));
  }
  return size;
}

// What the catalog stores for a finished upload. `remote_clip_id` is empty when the server already
// had the clip and the record held no id.
struct UploadedVideo {
  std::string remote_clip_id;
  std::string remote_key;
  std::optional<std::string> thumb_url;
};

// The PUT; after a failure the intent is closed and the PUT's text kept.
std::expected<void, std::string> put_or_close(auth::AuthState& auth, const fs::path& file,
                                              const records::UploadIntentResponse& intent,
                                              std::uint64_t size, const UploadProgress& progress,
                                              std::string_view reason,
                                              const LibraryUploadOptions& options) {
  auto sent = await_answer<void>([&](auto done) {
    direct_upload_put(file, intent, size, progress, std::move(done), options.direct);
  });
  if (sent) return sent;
  // The wait keeps `closed` alive until the callback has set it; returning earlier would leave the
  // callback with a dead reference. The callback brings no result, so the caller sees the PUT's
  // error either way.
  std::promise<void> closed;
  close_failed_upload_intent(auth, intent, std::string(reason), [&] { closed.set_value(); });
  closed.get_future().wait();
  return sent;
}

// The thumbnail's own upload; the new thumbnail reference or why it failed.
std::expected<std::string, std::string> upload_thumbnail(auth::AuthState& auth,
                                                         const fs::path& thumb,
                                                         std::string_view remote_clip_id,
                                                         const LibraryUploadOptions& options) {
  std::error_code ec;
  auto size = fs::file_size(thumb, ec);
  if (ec) return std::unexpected("failed to read thumbnail metadata: " + ec.message());
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string("thumbnail file is too large"));
  }
  auto request = records::thumbnail_upload_request(remote_clip_id, size);
  if (!request) return std::unexpected(std::move(request.error()));
  auto intent = await_answer<records::UploadIntentResponse>(
      [&](auto done) { create_upload_intent(auth, *request, std::move(done)); });
  if (!intent) return std::unexpected(std::move(intent.error()));
  // The empty progress keeps thumbnail bytes out of the caller's progress, which covers the video
  // alone.
  auto sent =
      put_or_close(auth, thumb, *intent, size, {}, "thumbnail direct upload failed", options);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto completed = await_answer<records::CompleteUploadResponse>(
      [&](auto done) { complete_upload(auth, intent->upload_id, std::move(done)); });
  if (!completed) return std::unexpected(std::move(completed.error()));
  // The key the server put on the clip wins; the intent's key is used when the answer has no clip
  // or no thumb key.
  if (completed->clip && completed->clip->thumb_key) return *completed->clip->thumb_key;
  return intent->key;
}

// Steps from the re-encode to the completion; the clip is marked uploading.
std::expected<UploadedVideo, std::string> upload_video(auth::AuthState& auth,
                                                       const LibraryClip& clip,
                                                       const UploadProgress& progress,
                                                       const LibraryUploadOptions& options,
                                                       const fs::path& temp) {
  auto bitrate = library_bitrate(clip.duration_seconds);
  // `target` serves the log only: the encoder gets the bounds and not this size.
  auto target =
      share_transcode::fit_within_bounds(clip.width, clip.height, kLongBound, kShortBound);
  TORVEX_INFO(kCloudLogTarget, "transcoding clip to bounded library profile before cloud sync",
              log::display("clip_id", clip.id),
              log::display("duration_seconds", std::max<std::uint32_t>(clip.duration_seconds, 1)),
              log::display("target_bitrate_bps", bitrate),
              log::display("target_width", target.width),
              log::display("target_height", target.height), log::display("stored_fps", clip.fps),
              log::display("max_fps", kFpsCap));
  share_transcode::TranscodeRequest request{
      fs::path(*clip.local_path), temp, bitrate, kLongBound, kShortBound, kFpsCap};
  // An exception that left this function would make the caller skip both removing the temporary
  // file and putting the record back to none, so it becomes an ordinary error text.
  std::expected<std::uint32_t, std::string> delivered;
  try {
    delivered = run_share_compression(request);
  } catch (const std::exception& e) {
    delivered = std::unexpected(std::string("local share compression task failed: ") + e.what());
  }
  if (!delivered) return std::unexpected(std::move(delivered.error()));

  // The bitrate only aims at the cap, so the real size is checked, and before an intent exists: an
  // oversized file leaves nothing to close on the server.
  auto size = options.measure_transcode ? options.measure_transcode(temp) : measure(temp);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto cap = check_library_upload_cap(*size); !cap) return std::unexpected(cap.error());
  auto probed = await_answer<adapters::recording::muxer::Mp4VideoSummary>(
      [&](auto done) { inspect_upload_video_metadata(temp, {}, std::move(done)); });
  if (!probed) return std::unexpected(std::move(probed.error()));
  TORVEX_INFO(
      kCloudLogTarget, "transcoded clip to bounded library profile",
      log::display("clip_id", clip.id), log::display("transcoded_size_bytes", *size),
      log::display("target_width", target.width), log::display("target_height", target.height),
      log::display("delivered_fps", *delivered), log::display("actual_width", probed->width),
      log::display("actual_height", probed->height), log::display("average_fps", probed->fps),
      log::display("sample_count", probed->sample_count));

  // Length and picture size come from the file just written, not from the catalog record. The
  // frame rate is the higher of the encoder's and the probe's, at least 1: 60 and 58 give 60, 0
  // and 0 give 1.
  records::InspectedVideo video{records::seconds_to_millis(probed->duration_seconds), probed->width,
                                probed->height, std::max({*delivered, probed->fps, 1u})};
  auto intent_request = records::library_clip_upload_request(clip, *size, video);
  if (!intent_request) return std::unexpected(std::move(intent_request.error()));
  auto intent = await_answer<records::UploadIntentResponse>(
      [&](auto done) { create_upload_intent(auth, *intent_request, std::move(done)); });
  if (!intent) return std::unexpected(std::move(intent.error()));
  // Nothing is sent or completed here. The remote id and thumbnail are those the record already
  // has, and only the key comes from the intent.
  if (intent->already_committed) {
    TORVEX_INFO(kCloudLogTarget,
                "cloud sync skipped re-upload; server reports clip already committed",
                log::display("clip_id", clip.id),
                log::display("remote_clip_id", clip.remote_clip_id.value_or("")));
    return UploadedVideo{clip.remote_clip_id.value_or(""), intent->key, clip.thumb_url};
  }
  auto sent =
      put_or_close(auth, temp, *intent, *size, progress, "library direct upload failed", options);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto completed = await_answer<records::CompleteUploadResponse>(
      [&](auto done) { complete_upload(auth, intent->upload_id, std::move(done)); });
  if (!completed) return std::unexpected(std::move(completed.error()));
  auto committed = records::committed_clip(*completed, records::UploadPurpose::LibraryClip);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return UploadedVideo{committed->id.to_string(), committed->storage_key, committed->thumb_key};
}

}  // namespace

// Spreads the cap over the clip: 1 << 34 bits are the 2048 MB cap, 85 percent of them are used,
// and 160,000 bits per second come off. For 3600 seconds that is 4,772,185, then 4,056,357, then
// 3,896,357. A 60 second clip would get far more and is held at 8,000,000. At the other end
// 600,000 is the floor, so a very long clip can still pass the cap and needs
// check_library_upload_cap.
std::uint64_t library_bitrate(std::uint32_t duration_seconds) {
  std::uint64_t d = std::max<std::uint32_t>(duration_seconds, 1);
  std::uint64_t b = ((1ull << 34) / d) * 85 / 100;
  // The value is unsigned: subtracting from a smaller one would wrap to a huge rate and end at the
  // upper limit instead of the floor.
  b = b > 160'000 ? b - 160'000 : 0;
  return std::clamp<std::uint64_t>(b, 600'000, 8'000'000);
}

std::expected<void, std::string> check_library_upload_cap(std::uint64_t size_bytes) {
  if (size_bytes <= kLibraryUploadCapBytes) return {};
  // Rounds up, so a file one byte over the cap reads as 2049 MB and not as equal to it.
  std::uint64_t mib = size_bytes / 1'048'576 + (size_bytes % 1'048'576 != 0);
  return std::unexpected(fmt::format("transcoded library clip is still over the {} MB cap ({} MB)",
                                     kLibraryUploadCapBytes >> 20, mib));
}

std::expected<fs::path, std::string> library_transcode_dir() {
  auto temp = platform::known_folders::temp_dir();
  if (!temp) return std::unexpected(std::move(temp.error()));
  return *temp / kLibraryTranscodeFolder;
}

std::size_t remove_stale_library_transcodes(const fs::path& dir) {
  const std::size_t removed = remove_matching_files(dir, is_transcode_name);
  if (removed > 0) {
    TORVEX_INFO(kCloudLogTarget, "removed library transcodes left by an earlier run",
                log::display("count", removed));
  }
  return removed;
}

std::size_t reset_interrupted_uploads(adapters::library::ClipLibrary& library) {
  auto clips = library.list();
  // A catalog that cannot be read costs a warning and a count of 0, not an error for the caller.
  if (!clips) {
    TORVEX_WARN(kCloudLogTarget, "could not read the catalog to reset interrupted uploads",
                log::display("error", catalog_text(clips.error())));
    return 0;
  }
  std::size_t reset = 0;
  for (const auto& clip : *clips) {
    if (clip.cloud_state != CloudState::Uploading) continue;
    if (library.set_cloud_state(clip.id, CloudState::None, clip.remote_clip_id, clip.remote_key,
                                clip.thumb_url)) {
      ++reset;
    }
  }
  if (reset > 0) {
    TORVEX_INFO(kCloudLogTarget, "reset clips left uploading by an earlier run",
                log::display("count", reset));
  }
  return reset;
}

std::expected<LibraryClip, std::string> sync_library_clip(auth::AuthState& auth,
                                                          adapters::library::ClipLibrary& library,
                                                          std::string_view clip_id,
                                                          UploadProgress progress,
                                                          const LibraryUploadOptions& options) {
  auto found = library.get(clip_id);
  if (!found) return std::unexpected(catalog_text(found.error()));
  if (!*found) return std::unexpected("clip not found: " + std::string(clip_id));
  LibraryClip clip = std::move(**found);
  // Only synced ends the call here. A record marked uploading goes on, since the guard and not the
  // catalog tells whether an upload is running.
  if (clip.cloud_state == CloudState::Synced) return clip;

  // Gives an error, an empty result when another call has this clip, or the guard itself, which
  // stays in scope to the end so that the checks, the upload and the final state change run under
  // it.
  auto guard = CloudSyncInFlightGuard::acquire(clip_id);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (!*guard) {
    TORVEX_WARN(kCloudLogTarget,
                "cloud sync request ignored because this clip is already uploading",
                log::display("clip_id", clip_id));
    // The other call may have moved the record on since the first read, so it is read again; if it
    // is gone by now, the first copy answers.
    auto again = library.get(clip_id);
    if (!again) return std::unexpected(catalog_text(again.error()));
    LibraryClip current = again->has_value() ? std::move(**again) : clip;
    // The running upload takes the guard before it marks the record, so none can show up in
    // between. The mark is then set here, and the caller sees uploading.
    if (current.cloud_state != CloudState::None) return current;
    auto marked = library.set_cloud_state(current.id, CloudState::Uploading, current.remote_clip_id,
                                          current.remote_key, current.thumb_url);
    if (!marked) return std::unexpected(catalog_text(marked.error()));
    return *marked;
  }

  // The refusals from here to the id check come before the uploading mark, so they leave the
  // record's state as it was.
  if (!clip.local_path) return std::unexpected(std::string("clip has no local file to upload"));
  std::error_code ec;
  auto status = fs::status(*clip.local_path, ec);
  if (ec) return std::unexpected("failed to read clip file metadata: " + ec.message());
  if (!fs::is_regular_file(status)) {
    return std::unexpected(std::string("clip local path is not a file"));
  }
  // The id names the temporary file.
  if (!editor_project::is_valid_clip_id(clip.id)) {
    return std::unexpected("invalid clip id for an upload: " + clip.id);
  }

  // From this mark on, a failure before the video is uploaded must go through fall_back_to_none,
  // or the record would be left uploading.
  auto marked = library.set_cloud_state(clip.id, CloudState::Uploading, clip.remote_clip_id,
                                        clip.remote_key, clip.thumb_url);
  if (!marked) return std::unexpected(catalog_text(marked.error()));
  LibraryClip uploading = std::move(*marked);

  auto dir = options.transcode_dir.empty()
                 ? library_transcode_dir()
                 : std::expected<fs::path, std::string>(options.transcode_dir);
  // `ec` is still clear here, so without a folder path the message comes from `dir`, and otherwise
  // from the failed creation. A folder that already exists is no error.
  if (dir) fs::create_directories(*dir, ec);
  if (!dir || ec) {
    fall_back_to_none(library, uploading);
    return std::unexpected("failed to create library transcode temp dir: " +
                           (dir ? ec.message() : dir.error()));
  }
  fs::path temp = *dir / fmt::format("{}-{}.mp4", uploading.id, now_nanos());
  auto video = upload_video(auth, uploading, progress, options, temp);
  // No failure or success leaves a re-encode behind.
  remove_quietly(temp);
  if (!video) {
    fall_back_to_none(library, uploading);
    return std::unexpected(std::move(video.error()));
  }

  // Starts with the reference the video step gave, which stands when there is no remote id to
  // attach to, no thumbnail file, or a failed thumbnail upload.
  std::optional<std::string> thumb_ref = video->thumb_url;
  if (!video->remote_clip_id.empty() && clip.thumb_path &&
      fs::is_regular_file(*clip.thumb_path, ec)) {
    auto thumb = upload_thumbnail(auth, *clip.thumb_path, video->remote_clip_id, options);
    if (thumb) {
      thumb_ref = std::move(*thumb);
    } else {
      TORVEX_WARN(kCloudLogTarget, "thumbnail upload failed; clip video remains synced",
                  log::display("clip_id", clip.id),
                  log::display("remote_clip_id", video->remote_clip_id),
                  log::display("error", thumb.error()));
    }
  }
  // A commit without a remote id (already committed, none known) is synced
  // with an empty one, as the queue counts a synced record as done.
  auto synced = library.set_cloud_state(uploading.id, CloudState::Synced, video->remote_clip_id,
                                        video->remote_key, thumb_ref);
  if (!synced) return std::unexpected(catalog_text(synced.error()));
  // Only after the synced mark is stored: if that write fails, a twin stays and still holds the
  // remote id.
  drop_restored_twin(library, uploading.id, video->remote_clip_id);
  return *synced;
}

}  // namespace torvex::commands::cloud
