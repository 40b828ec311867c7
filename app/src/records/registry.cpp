/*
 * Holds the process-wide table of record types and fills it. Registration functions add entries
 * through registry(), and find and names read them back. Nothing here locks the table, so
 * registration has to finish before other threads read it.
 */
#include "app/src/records/registry.h"

#include "app/src/records/cloud_auth_registration.h"
#include "app/src/records/cloud_clips_registration.h"
#include "app/src/records/enums.h"
#include "app/src/records/events_registration.h"
#include "app/src/records/files_registration.h"
#include "app/src/records/results_registration.h"
#include "app/src/records/settings_registry.h"
#include "core/src/json/time_tuple.h"
#include "core/src/json/uuid_codec.h"

namespace torvex::records {

const RecordEntry* Registry::find(std::string_view name) const {
  // The map's transparent comparator takes the string_view directly, without building a
  // std::string.
  auto it = entries_.find(name);
  // The pointer stays valid while other names are added; registering this name again overwrites
  // the entry it points to.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  // The map iterates in key order, so no sort is needed.
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

Registry& registry() {
  // Built on the first call, so the table exists whenever a registration function reaches for it.
  static Registry table;
  return table;
}

// Covers types used as field values, such as CloudSyncJobState inside CloudSyncJob, so one
// encoding can be exercised without a record around it.
void register_foundation_records() {
  register_record<json::TimeTuple>("TimeTuple");
  register_record<base::Uuid>("Uuid");
  register_record<BackendCaptureKind>("BackendCaptureKind");
  register_record<BackendCaptureMode>("BackendCaptureMode");
  register_record<CaptureMethod>("CaptureMethod");
  register_record<EncoderPreference>("EncoderPreference");
  register_record<EncoderBackend>("EncoderBackend");
  register_record<GpuVendor>("GpuVendor");
  register_record<VideoCodecPreference>("VideoCodecPreference");
  register_record<RecordingStorageMode>("RecordingStorageMode");
  register_record<CloudState>("CloudState");
  register_record<ClipArtifactKind>("ClipArtifactKind");
  register_record<CloudSyncJobState>("CloudSyncJobState");
  register_record<CloudSyncJobReason>("CloudSyncJobReason");
  register_record<UploadKind>("UploadKind");
  register_record<StorageBackend>("StorageBackend");
  register_record<ClipVisibility>("ClipVisibility");
  register_record<UploadStatus>("UploadStatus");
  register_record<InstalledGameKind>("InstalledGameKind");
}

// If two areas registered the same name, the later call would win.
void register_all_records() {
  register_foundation_records();
  register_settings_records();
  register_files_records();
  register_cloud_auth_records();
  register_cloud_clips_records();
  register_result_records();
  register_event_records();
}

}  // namespace torvex::records
