/*
 * Enters the clip, upload and share types in the record table, one call per type. The name string
 * is written by hand beside its type, and nothing here ties the two together, so a renamed type
 * needs its string checked too.
 */
#include "app/src/records/cloud_clips_registration.h"

#include "app/src/records/cloud_clips.h"
#include "app/src/records/registry.h"

namespace torvex::records {

void register_cloud_clips_records() {
  register_record<UploadIntentRequest>("UploadIntentRequest");
  register_record<ClipResponse>("ClipResponse");
  register_record<ClipList>("ClipList");
  register_record<UploadIntentResponse>("UploadIntentResponse");
  register_record<CompleteUploadResponse>("CompleteUploadResponse");
  register_record<PlaybackResponse>("PlaybackResponse");
  register_record<ThumbnailResponse>("ThumbnailResponse");
  register_record<DeleteClipResponse>("DeleteClipResponse");
  register_record<ShareResponse>("ShareResponse");
  register_record<UnshareResponse>("UnshareResponse");
}

}  // namespace torvex::records
