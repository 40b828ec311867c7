/*
 * Asks the server for the full clip list and brings the catalog in line with it in one pass: a
 * plan is made from the answer and a catalog snapshot, its removals run first, then its writes,
 * and the catalog is read again for the answer. A failed request, read or write reaches `done` as
 * text. drop_restored_twin works from the upload side and takes away a cloud-only duplicate that
 * such a pass may have stored.
 */
#include "app/src/commands/cloud/library_restore.h"

#include <algorithm>
#include <utility>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/request.h"
#include "app/src/records/cloud_clips_rules.h"
#include "core/src/log/log.h"

namespace torvex::commands::cloud {
namespace {

// The whole clip list comes in one answer: 100,000 clips are about 56 MB.
constexpr std::size_t kClipListAnswerCap = 256 * 1024 * 1024;

}  // namespace

std::vector<records::LibraryClip> drop_share_artifacts(std::vector<records::LibraryClip> clips) {
  std::erase_if(clips,
                [](const records::LibraryClip& clip) { return records::is_share_row(clip); });
  return clips;
}

void restore_cloud_library(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           Done<std::vector<records::LibraryClip>> done) {
  // `library` is captured by reference, so it must outlive the request.
  auth::send_authorized<std::vector<records::ClipResponse>>(
      auth, auth::AuthorizedRequest{"GET", "/v1/me/clips", std::nullopt, {}, kClipListAnswerCap},
      [&library, done = std::move(done)](
          std::expected<std::vector<records::ClipResponse>, auth::RequestError> cloud) {
        if (!cloud) return done(std::unexpected(std::move(cloud.error().message)));
        // Read only once the answer is here, so the plan sees catalog changes made while the
        // request was under way.
        auto snapshot = library.list();
        if (!snapshot) return done(std::unexpected(snapshot.error().display()));
        const auto plan =
            records::plan_cloud_restore(*cloud, *snapshot, adapters::library::utc_now());
        for (const auto& removal : plan.removals) {
          TORVEX_DEBUG(kCloudLogTarget, "removing non-library cloud artifact from local catalog",
                       log::display("clip_id", removal.id),
                       log::display("remote_key", removal.remote_key));
          // A record that stays is still left out of the answer.
          (void)library.remove(removal.id);
        }
        // The first write that fails ends the pass; removals and writes before it stay done.
        for (const auto& clip : plan.writes) {
          if (auto stored = library.upsert(clip); !stored) {
            return done(std::unexpected(stored.error().display()));
          }
        }
        auto after = library.list();
        if (!after) return done(std::unexpected(after.error().display()));
        done(drop_share_artifacts(std::move(*after)));
      });
}

void drop_restored_twin(adapters::library::ClipLibrary& library, std::string_view uploaded_id,
                        std::string_view remote_clip_id) {
  // With equal ids the lookup below would find the uploaded clip itself, and its record would go.
  if (remote_clip_id.empty() || remote_clip_id == uploaded_id) return;
  auto twin = library.get(remote_clip_id);
  if (!twin || !*twin) return;
  const records::LibraryClip& record = **twin;
  // The twin carries its own id as remote id and has no local file; a record with a local file
  // stays.
  if (record.remote_clip_id != remote_clip_id || record.local_path) return;
  if (library.remove(remote_clip_id)) {
    TORVEX_INFO(kCloudLogTarget, "removed restored copy of a clip that finished uploading",
                log::display("clip_id", uploaded_id),
                log::display("remote_clip_id", remote_clip_id));
  }
}

}  // namespace torvex::commands::cloud
