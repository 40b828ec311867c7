/*
 * Registers the settings types in the record table, one call for each type and name; structs and
 * the two audio enumerations go through the same template.
 */
#include "app/src/records/settings_registry.h"

#include "app/src/records/app_config.h"
#include "app/src/records/registry.h"
#include "app/src/settings/defaults.h"

namespace torvex::records {

void register_settings_records() {
  // The only entry with a callback for its defaults, which calls settings::defaults() whenever it
  // is invoked.
  register_record_with_defaults<AppConfig>("AppConfig", [] { return settings::defaults(); });
  register_record<RecordingConfig>("RecordingConfig");
  register_record<GeneralConfig>("GeneralConfig");
  register_record<CloudConfig>("CloudConfig");
  register_record<CustomGame>("CustomGame");
  register_record<WatermarkConfig>("WatermarkConfig");
  register_record<AudioRecordingConfig>("AudioRecordingConfig");
  register_record<MicrophoneCaptureConfig>("MicrophoneCaptureConfig");
  register_record<AudioApplicationMixConfig>("AudioApplicationMixConfig");
  register_record<AudioCaptureMode>("AudioCaptureMode");
  register_record<AudioTrackLayout>("AudioTrackLayout");
}

}  // namespace torvex::records
