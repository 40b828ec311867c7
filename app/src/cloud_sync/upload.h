#pragma once
// The upload of one library clip, as the sync worker calls it. The cloud
// upload itself is not built yet: every attempt fails, so jobs wait out
// their back-off and stay visible in the queue.

#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/cloud_sync/worker.h"

namespace torvex::auth {
class AuthState;
}

namespace torvex::cloud_sync {

inline constexpr std::string_view kUploadNotBuilt = "cloud upload is not built yet";

/// The clip's record after the upload, or the failure's text.
UploadResult upload_library_clip(std::string_view clip_id, auth::AuthState& auth,
                                 adapters::library::ClipLibrary& library,
                                 const ProgressSink& progress);

}  // namespace torvex::cloud_sync
