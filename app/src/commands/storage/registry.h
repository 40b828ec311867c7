#pragma once
// The storage-location registry "storage-locations.json" in the
// application-data directory: load, save, the effective active location, id
// to folder, and the hand-over of the active folder to the recorder. No copy
// is kept in memory; only the synchronous location commands change the file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/records/files_storage.h"

namespace torvex::commands::storage {

inline constexpr std::string_view kDefaultLocationId = "default";

/// The registry file; the path resolver's text when the folder is unknown.
std::expected<std::filesystem::path, std::string> storage_registry_path();

/// The registry, or the empty one when the file is missing or unreadable.
/// Nothing is logged or repaired.
records::StorageRegistry load_storage_registry();

/// Writes the registry (temporary file and rename). Error: the file text.
std::expected<void, std::string> save_storage_registry(const records::StorageRegistry& registry);

/// "default" unless `activeId` names a registered location.
std::string active_location_id(const records::StorageRegistry& registry);

/// The folder of a location id: the default clips folder for "default", else
/// the registered path. "That location no longer exists." / "That location
/// is offline right now.".
std::expected<std::filesystem::path, std::string> resolve_location_path(std::string_view id);

/// Steers the recorder's clips-folder override to the active location.
void apply_active_location(const records::StorageRegistry& registry);

/// Start-up: loads the registry and applies it. Cannot fail.
void apply_active_location_at_startup();

}  // namespace torvex::commands::storage
