/*
 * Turns JSON text into typed records: each reader picks the target type, the header's field tables
 * name the required keys, and failures reach the caller unchanged.
 */
#include "app/src/records/files_external.h"

namespace torvex::records {

json::Result<StoreAppDetails> read_store_app_details(std::string_view body) {
  return json::from_text<StoreAppDetails>(body);
}

json::Result<EpicManifest> read_epic_manifest(std::string_view text) {
  return json::from_text<EpicManifest>(text);
}

json::Result<DiscordApplication> read_discord_application(std::string_view body) {
  return json::from_text<DiscordApplication>(body);
}

}  // namespace torvex::records
