#include "app/src/cloud_sync/upload.h"

#include <string>

namespace torvex::cloud_sync {

UploadResult upload_library_clip(std::string_view, auth::AuthState&,
                                 adapters::library::ClipLibrary&, const ProgressSink&) {
  return std::unexpected(std::string(kUploadNotBuilt));
}

}  // namespace torvex::cloud_sync
