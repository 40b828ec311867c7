#pragma once
// The addresses the service hands out for a backed-up clip (its video and
// its poster image), asked afresh on every call, and the poster's download
// into the local thumbnails folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/cloud_clips.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::cloud {

inline constexpr std::string_view kNotBackedUpText = "clip is not backed up to cloud";

/// GET "/v1/clips/<remote id>/playback"; an absent or empty remote id asks
/// nothing.
void fetch_playback_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                        std::string_view clip_id, Done<records::PlaybackResponse> done);

/// GET "/v1/clips/<remote id>/thumbnail"; its `thumbnail_url`.
void fetch_thumbnail_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                         std::string_view clip_id, Done<std::string> done);

struct ThumbnailFetchOptions {
  std::filesystem::path thumbs_dir;  // empty: "thumbs" in the default clips folder
  http::SignedTransferLimits limits;
  http::Client* client = nullptr;  // null: the signed-address client
  BlockingSpawn blocking;          // null: folder work runs in place
};

/// The poster streamed into a temporary file in the thumbnails folder, then
/// renamed over "<clip id>.jpg" and recorded as the clip's `thumb_path`; a
/// failure leaves the earlier file and record as they were.
void fetch_cloud_thumbnail(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, Done<records::LibraryClip> done,
                           ThumbnailFetchOptions options = {});

}  // namespace torvex::commands::cloud
