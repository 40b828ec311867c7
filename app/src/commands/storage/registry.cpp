/*
 * Keeps the registry file and turns location ids into folders. Each load parses the file again, so
 * a change means load, edit, save, then handing the same edited registry to the recorder. Load
 * failures give an empty registry, which makes the default location active; save failures are
 * returned to the caller.
 */
#include "app/src/commands/storage/registry.h"

#include <fstream>
#include <iterator>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/storage/path_key.h"
#include "platform/fs/fs.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::storage {
namespace {

// The pointer leads into `registry`, so it holds only while that object lives and its locations
// stay unchanged. The default id normally finds nothing here; callers deal with it first.
const records::RegisteredLocation* find_location(const records::StorageRegistry& registry,
                                                 std::string_view id) {
  for (const auto& location : registry.locations) {
    if (location.id == id) return &location;
  }
  return nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> storage_registry_path() {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "storage-locations.json";
}

records::StorageRegistry load_storage_registry() {
  auto path = storage_registry_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  auto registry = records::read_storage_registry(text);
  if (!registry) return {};
  return std::move(*registry);
}

std::expected<void, std::string> save_storage_registry(const records::StorageRegistry& registry) {
  auto path = storage_registry_path();
  if (!path) return std::unexpected(path.error());
  // The application-data folder may not exist yet, and the file can't be written without it.
  if (auto made = platform::fs::create_private_folders(path->parent_path()); !made) {
    return std::unexpected(made.error().message);
  }
  if (auto written =
          platform::fs::replace_file_contents(*path, records::write_storage_registry(registry));
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::string active_location_id(const records::StorageRegistry& registry) {
  // An active id of "loc-a" with no such entry left gives the default, so a result other than the
  // default always names an entry in `registry`.
  if (registry.active_id.empty() || registry.active_id == kDefaultLocationId ||
      find_location(registry, registry.active_id) == nullptr) {
    return std::string(kDefaultLocationId);
  }
  return registry.active_id;
}

std::expected<std::filesystem::path, std::string> resolve_location_path(std::string_view id) {
  if (id == kDefaultLocationId) return adapters::recording::default_clips_dir();
  const auto registry = load_storage_registry();
  const auto* location = find_location(registry, id);
  if (location == nullptr) return std::unexpected(std::string("That location no longer exists."));
  // A folder deleted from a volume that is still present passes, so the returned path need not
  // exist yet.
  if (!path_or_ancestor_exists(location->path)) {
    return std::unexpected(std::string("That location is offline right now."));
  }
  return std::filesystem::path(location->path);
}

void apply_active_location(const records::StorageRegistry& registry) {
  const auto id = active_location_id(registry);
  if (id == kDefaultLocationId) {
    // No override means the recorder's own default folder.
    adapters::recording::set_active_clips_dir(std::nullopt);
    return;
  }
  // The lookup can't return null: `active_location_id` gives a non-default id only after finding
  // it in this same registry.
  adapters::recording::set_active_clips_dir(
      std::filesystem::path(find_location(registry, id)->path));
}

void apply_active_location_at_startup() { apply_active_location(load_storage_registry()); }

}  // namespace torvex::commands::storage
