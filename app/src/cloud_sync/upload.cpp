/*
 * Passes the clip id, session, library and progress sink to the library clip upload and returns
 * its answer, keeping no state of its own.
 */
#include "app/src/cloud_sync/upload.h"

#include "app/src/commands/cloud/library_upload.h"

namespace torvex::cloud_sync {

UploadResult upload_library_clip(std::string_view clip_id, auth::AuthState& auth,
                                 adapters::library::ClipLibrary& library,
                                 const ProgressSink& progress) {
  return commands::cloud::sync_library_clip(auth, library, clip_id, progress);
}

}  // namespace torvex::cloud_sync
