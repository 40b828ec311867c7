#pragma once
// Adds the settings records to the dev tool's table (app/src/records/registry.h).

namespace torvex::records {

/// AppConfig (with its defaults), its sections, the audio records and the
/// two audio enumerations.
void register_settings_records();

}  // namespace torvex::records
