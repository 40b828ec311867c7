/*
 * Removes one of a clip's two copies, local or remote, and then brings the library record in line.
 * The local side deletes files before it clears their paths, and refuses unless the record says
 * the clip is synced and has a remote id. The remote side deletes at the service, refreshes the
 * cached user, then resets the cloud state; it touches no local file.
 */
#include "app/src/commands/cloud/clip_copies.h"

#include <unistd.h>
#include <cerrno>

#include "app/src/auth/request.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/library/clip_delete.h"
#include "core/src/log/log.h"
#include "platform/fs/windows_error.h"

namespace torvex::commands::cloud {

namespace {

// Removes one file; a missing one is fine. The system's text otherwise
// (unlink never removes a folder: a folder path fails like any other fault).
std::expected<void, std::string> remove_file(const std::string& path) {
  // Counting a missing file as removed lets a repeated call get past what an earlier, partly
  // failed one already deleted.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(platform::fs::io_error_text(errno));
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(platform::fs::io_error_text(ec.value()));
  return {};
}

bool has_remote_id(const records::LibraryClip& clip) {
  return clip.remote_clip_id && !clip.remote_clip_id->empty();
}

}  // namespace

std::expected<records::LibraryClip, std::string> remove_local_copy(
    adapters::library::ClipLibrary& library, std::string_view clip_id) {
  auto found = library.get(clip_id);
  if (!found) return std::unexpected(found.error().display());
  if (!*found) return std::unexpected("clip not found: " + std::string(clip_id));
  const records::LibraryClip& clip = **found;
  // Both are required: a record marked `Synced` with an empty remote id is refused too.
  if (clip.cloud_state != records::CloudState::Synced || !has_remote_id(clip)) {
    return std::unexpected(std::string(kOnlyCopyText));
  }
  if (clip.local_path) {
    // A bundle's segments go with its manifest, or they are stranded.
    auto removed = remove_file(*clip.local_path);
    // The segments are left alone when the manifest could not be removed, so a failure there does
    // not leave a manifest without its segments.
    if (auto bundle = library::segment_bundle_folder(clip); bundle && removed) {
      removed = remove_tree(*bundle);
    }
    if (!removed) {
      // Returns before the record changes, so `local_path` still names the file and the removal
      // can be tried again.
      return std::unexpected("failed to remove local synced clip file: " + removed.error());
    }
  }
  if (clip.thumb_path) {
    // Only logged: the clip's file is already gone by now, so the record must still be cleared.
    if (auto removed = remove_file(*clip.thumb_path); !removed) {
      TORVEX_WARN(kCloudLogTarget,
                  "failed to remove local thumbnail while clearing local clip copy",
                  log::display("clip_id", clip_id), log::display("path", *clip.thumb_path),
                  log::display("error", removed.error()));
    }
  }
  auto without_file = library.set_local_path(clip_id, std::nullopt);
  if (!without_file) return std::unexpected(without_file.error().display());
  auto without_thumb = library.set_thumb_path(clip_id, std::nullopt);
  if (!without_thumb) {
    TORVEX_WARN(
        kCloudLogTarget, "failed to clear local thumbnail path while clearing local clip copy",
        log::display("clip_id", clip_id), log::display("error", without_thumb.error().display()));
    // The clip's path is already cleared, so this counts as success; the record returned still
    // carries the old `thumb_path`.
    return std::move(*without_file);
  }
  return std::move(*without_thumb);
}

void delete_remote_clip(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                        std::string_view clip_id, Done<records::LibraryClip> done) {
  auto found = library.get(clip_id);
  if (!found) return done(std::unexpected(found.error().display()));
  if (!*found) return done(std::unexpected("clip not found: " + std::string(clip_id)));
  if (!has_remote_id(**found)) return done(std::unexpected(std::string(kNotBackedUpText)));
  const std::string remote = *(*found)->remote_clip_id;
  // Holds its own copies of the id and of `done`, since it runs after this function has returned
  // and the error path below needs `done` as well.
  auto clear = [&library, id = std::string(clip_id), done] {
    auto cleared = library.set_cloud_state(id, records::CloudState::None, std::nullopt,
                                           std::nullopt, std::nullopt);
    if (!cleared) return done(std::unexpected(cleared.error().display()));
    done(std::move(*cleared));
  };
  auth::send_authorized<records::DeleteClipResponse>(
      auth, auth::AuthorizedRequest{"DELETE", "/v1/clips/" + remote, std::nullopt},
      [&auth, clear = std::move(clear),
       done](std::expected<records::DeleteClipResponse, auth::RequestError> answer) {
        // A 404 means the service no longer has the clip, so the record is cleared as after a
        // deletion; with a 500, say, it stays as it was.
        if (!answer && answer.error().status != 404) {
          return done(std::unexpected(std::move(answer.error().message)));
        }
        // Read before the request goes out, so it belongs to the session the user is asked for,
        // even if the answer comes after a change.
        const std::uint64_t generation = auth.session_generation();
        auth::send_authorized<records::UserResponse>(
            auth, auth::AuthorizedRequest{"GET", "/v1/me", std::nullopt},
            [&auth, generation,
             clear](std::expected<records::UserResponse, auth::RequestError> user) {
              // Only a refresh of the cached user: its failure changes nothing.
              if (user) (void)auth.set_user(std::move(*user), generation);
              // Runs whether or not the user came back, so `done` is answered only after this
              // second request has ended.
              clear();
            });
      });
}

}  // namespace torvex::commands::cloud
