#include "app/src/records/files_queue.h"

namespace torvex::records {

json::Result<CloudSyncQueueFile> read_cloud_sync_queue(std::string_view text) {
  return json::from_text<CloudSyncQueueFile>(text);
}

std::string write_cloud_sync_queue(const CloudSyncQueueFile& file) {
  // No path in the record: the writer cannot fail.
  return *json::to_text_pretty(file);
}

}  // namespace torvex::records
