#pragma once
// Bringing the cloud library into the local catalog: every library clip the
// catalog does not know comes back as a cloud-only record, and the records
// of share uploads go.

#include <string_view>
#include <vector>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::cloud {

/// `clips` without the records of share uploads, the rest in their order.
std::vector<records::LibraryClip> drop_share_artifacts(std::vector<records::LibraryClip> clips);

/// GET "/v1/me/clips", then the catalog brought up to it; the whole
/// catalog after the pass, newest first, share artifacts left out.
void restore_cloud_library(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           Done<std::vector<records::LibraryClip>> done);

/// After clip `uploaded_id` was marked synced with `remote_clip_id`: a
/// restore that ran while the upload was finishing may have stored the same
/// cloud clip again as a cloud-only record under the remote id. That twin
/// goes, so the clip is listed once.
void drop_restored_twin(adapters::library::ClipLibrary& library, std::string_view uploaded_id,
                        std::string_view remote_clip_id);

}  // namespace torvex::commands::cloud
