#pragma once
// The read side of the Steam store facts: the process-wide cache filled
// from "steam-store.json" at start-up, and the Epic category rule. The
// cache is guarded by its own lock; readers copy one entry out.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/records/enums.h"
#include "app/src/records/files_caches.h"

namespace torvex::steam_store {

/// Fills the cache from the file at `path` and remembers the path. A
/// missing, unreadable or malformed file leaves the cache empty; never fails.
void load_steam_store_cache(const std::filesystem::path& path);

/// A copy of the cached facts of `app_id`, if any. Never starts a lookup.
std::optional<records::StoreFacts> steam_store_facts(std::string_view app_id);

/// Decides which of `app_ids` need a store lookup and starts it; no lookups
/// are made by this build yet.
void schedule_store_lookups(std::span<const std::string> app_ids);

/// Epic "AppCategories" to a kind: empty unknown, plugins or engines other,
/// games game, anything else other.
records::InstalledGameKind epic_categories_kind(std::span<const std::string> categories);

}  // namespace torvex::steam_store
