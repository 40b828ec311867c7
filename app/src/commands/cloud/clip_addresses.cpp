/*
 * Finds the remote id in a clip's library record and asks the service for an address with it. Each
 * fetch looks the clip up first and answers `done` with an error, sending nothing, when that
 * fails. The poster fetch goes on in steps, each started only if the one before succeeded:
 * address, folder, download, library record. Its callbacks hold the library by reference, so the
 * library must outlive them.
 */
#include "app/src/commands/cloud/clip_addresses.h"

#include <system_error>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/auth/request.h"
#include "app/src/commands/cloud/download.h"
#include "app/src/commands/editor_project/project_files.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;

// The clip and its remote id; an empty id counts as none, as it would name
// no clip in the request path.
std::expected<std::pair<records::LibraryClip, std::string>, std::string> backed_up_clip(
    adapters::library::ClipLibrary& library, std::string_view clip_id) {
  auto found = adapters::library::clip_not_found_error(library.get(clip_id), clip_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->remote_clip_id || found->remote_clip_id->empty()) {
    return std::unexpected(std::string(kNotBackedUpText));
  }
  // Copied before the record is moved into the pair, which would leave the id empty or
  // unspecified.
  std::string remote = *found->remote_clip_id;
  return std::pair{std::move(*found), std::move(remote)};
}

// Sends a GET and reduces a failure to its message; the status is dropped, so callers can't tell
// one kind of refusal from another.
template <typename T>
void ask(auth::AuthState& auth, std::string path, Done<T> done) {
  auth::send_authorized<T>(auth, auth::AuthorizedRequest{"GET", std::move(path), std::nullopt},
                           [done = std::move(done)](std::expected<T, auth::RequestError> answer) {
                             if (!answer) return done(std::unexpected(answer.error().message));
                             done(std::move(*answer));
                           });
}

}  // namespace

void fetch_playback_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                        std::string_view clip_id, Done<records::PlaybackResponse> done) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  // A remote id of "r1" asks for "/v1/clips/r1/playback".
  ask<records::PlaybackResponse>(auth, "/v1/clips/" + clip->second + "/playback", std::move(done));
}

void fetch_thumbnail_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                         std::string_view clip_id, Done<std::string> done) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  ask<records::ThumbnailResponse>(
      auth, "/v1/clips/" + clip->second + "/thumbnail",
      [done = std::move(done)](std::expected<records::ThumbnailResponse, std::string> answer) {
        if (!answer) return done(std::unexpected(std::move(answer.error())));
        done(std::move(answer->thumbnail_url));
      });
}

void fetch_cloud_thumbnail(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, Done<records::LibraryClip> done,
                           ThumbnailFetchOptions options) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  // The id names the file.
  if (!editor_project::is_valid_clip_id(clip->first.id)) {
    return done(std::unexpected("invalid clip id for a thumbnail: " + clip->first.id));
  }
  // Owned copies travel with the callbacks, because `clip` ends with this function and `clip_id`
  // is only a view of the caller's text.
  std::string id = clip->first.id;
  ask<records::ThumbnailResponse>(
      auth, "/v1/clips/" + clip->second + "/thumbnail",
      [&library, id, done = std::move(done), options = std::move(options)](
          std::expected<records::ThumbnailResponse, std::string> answer) mutable {
        if (!answer) return done(std::unexpected(std::move(answer.error())));
        // `options` is copied here, not moved: its `blocking` is still needed below to run this
        // very closure.
        auto download = [&library, id, url = std::move(answer->thumbnail_url),
                         done = std::move(done), options]() mutable {
          fs::path dir = options.thumbs_dir.empty()
                             ? adapters::recording::default_clips_dir() / "thumbs"
                             : options.thumbs_dir;
          std::error_code ec;
          fs::create_directories(dir, ec);
          // A folder that already exists sets no error, so only a real failure to create it ends
          // the fetch.
          if (ec) return done(std::unexpected(ec.message()));
          fs::path dest = dir / (id + ".jpg");
          // Taken before `dest` is moved into the call: arguments have no fixed order of
          // evaluation, so reading the path there could find it already emptied.
          std::string text = dest.string();
          DownloadOptions download{options.limits, options.client, options.blocking,
                                   "failed to write restored thumbnail: "};
          download_to_file(
              std::move(url), std::move(dest), "thumbnail",
              [&library, id, text = std::move(text),
               done = std::move(done)](std::expected<void, std::string> downloaded) {
                if (!downloaded) return done(std::unexpected(std::move(downloaded.error())));
                // Recorded only after the download has succeeded, so a failed one leaves the
                // earlier `thumb_path` in the record.
                auto updated = library.set_thumb_path(id, text);
                if (!updated) return done(std::unexpected(updated.error().display()));
                done(std::move(*updated));
              },
              std::move(download));
        };
        // With `blocking` set, the folder creation and the start of the download go through it;
        // without it they run on the thread that delivered the service's answer.
        if (options.blocking) {
          options.blocking(std::move(download));
        } else {
          download();
        }
      });
}

}  // namespace torvex::commands::cloud
