#pragma once
// The upload of one library clip, as the sync worker calls it: the library
// clip upload, run on the worker's own thread (which may wait).

#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/cloud_sync/worker.h"

namespace torvex::auth {
class AuthState;
}

namespace torvex::cloud_sync {

/// The clip's record after the upload, or the failure's text.
UploadResult upload_library_clip(std::string_view clip_id, auth::AuthState& auth,
                                 adapters::library::ClipLibrary& library,
                                 const ProgressSink& progress);

}  // namespace torvex::cloud_sync
