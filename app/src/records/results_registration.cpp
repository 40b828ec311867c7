/*
 * Fills the record table with the command result types, one call for each type with the name it is
 * registered under. The included headers supply the types and the descriptors that go with them.
 */
#include "app/src/records/results_registration.h"

#include "app/src/records/registry.h"
#include "app/src/records/results_captions.h"
#include "app/src/records/results_clips.h"
#include "app/src/records/results_cloud_sync.h"
#include "app/src/records/results_games.h"
#include "app/src/records/results_recording.h"
#include "app/src/records/results_status.h"
#include "app/src/records/results_storage.h"

namespace torvex::records {

// The text repeats the type's name without its namespace, as "DiagnosticsContext" does for
// diagnostics::DiagnosticsContext. The compiler does not check that the two agree, so rename both
// together.
void register_result_records() {
  register_record<LibraryClip>("LibraryClip");
  register_record<ClipRecord>("ClipRecord");
  register_record<SavedClip>("SavedClip");
  register_record<VideoSize>("VideoSize");
  register_record<RecordingStatus>("RecordingStatus");
  // This record and CaptureDiagnostics are members of RecordingStatus, yet each gets an entry of
  // its own.
  register_record<RecordingSessionConfig>("RecordingSessionConfig");
  register_record<CaptureDiagnostics>("CaptureDiagnostics");
  register_record<BackendCaptureSource>("BackendCaptureSource");
  register_record<CapabilityReport>("CapabilityReport");
  register_record<HardwareEncoderInfo>("HardwareEncoderInfo");
  register_record<AudioInputDevice>("AudioInputDevice");
  register_record<InstalledGame>("InstalledGame");
  register_record<WordStamp>("WordStamp");
  register_record<SpeakerSegment>("SpeakerSegment");
  register_record<InputHostStatus>("InputHostStatus");
  register_record<diagnostics::DiagnosticsContext>("DiagnosticsContext");
  register_record<UpgradeStatus>("UpgradeStatus");
  register_record<DiskUsage>("DiskUsage");
  register_record<CloudSyncStatus>("CloudSyncStatus");
  register_record<StorageLocation>("StorageLocation");
  register_record<StorageMoveProgress>("StorageMoveProgress");
}

}  // namespace torvex::records
