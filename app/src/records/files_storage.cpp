/*
 * Converts the storage registry between JSON text and its struct.
 */
#include "app/src/records/files_storage.h"

namespace torvex::records {

json::Result<StorageRegistry> read_storage_registry(std::string_view text) {
  return json::from_text<StorageRegistry>(text);
}

std::string write_storage_registry(const StorageRegistry& registry) {
  // Dereferenced unchecked: locations keep their paths as strings, not as filesystem paths whose
  // writing can fail.
  return *json::to_text_pretty(registry);
}

}  // namespace torvex::records
