/*
 * Puts the file, cache and external-document types into the process-wide table. Nested types such
 * as CloudSyncJob get entries of their own beside the files that hold them.
 */
#include "app/src/records/files_registration.h"

#include "app/src/records/files_caches.h"
#include "app/src/records/files_external.h"
#include "app/src/records/files_queue.h"
#include "app/src/records/files_storage.h"
#include "app/src/records/registry.h"

namespace torvex::records {

void register_files_records() {
  register_record<CloudSyncJob>("CloudSyncJob");
  register_record<CloudSyncQueueFile>("CloudSyncQueueFile");
  register_record<RegisteredLocation>("RegisteredLocation");
  register_record<StorageRegistry>("StorageRegistry");
  register_record<StoreFacts>("StoreFacts");
  // A map alias rather than a struct, registered the same way as its value type.
  register_record<StoreFactsCache>("StoreFactsCache");
  // This table name is independent of the descriptor's own name, which is "Entry" for this type.
  register_record<DiscordArtEntry>("DiscordArtEntry");
  register_record<StoreAppData>("StoreAppData");
  register_record<StoreAppItem>("StoreAppItem");
  register_record<StoreAppDetails>("StoreAppDetails");
  register_record<EpicManifest>("EpicManifest");
  register_record<DiscordApplication>("DiscordApplication");
}

}  // namespace torvex::records
