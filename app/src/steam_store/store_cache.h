#pragma once
// The read side of the Steam store facts: the process-wide cache filled
// from "steam-store.json" at start-up, and the Epic category rule. The
// cache is guarded by its own lock; readers copy one entry out.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/app/app_handle.h"

#include "app/src/records/enums.h"
#include "app/src/records/files_caches.h"

namespace torvex::steam_store {

inline constexpr std::string_view kStoreOrigin = "https://store.steampowered.com";
/// Header images are kept only from this host or its subdomains.
inline constexpr std::string_view kStoreCdnDomain = "steamstatic.com";

/// Fills the cache from the file at `path` and remembers the path. A
/// missing, unreadable or malformed file leaves the cache empty; never fails.
void load_steam_store_cache(const std::filesystem::path& path);

/// A copy of the cached facts of `app_id`, if any. Never starts a lookup.
std::optional<records::StoreFacts> steam_store_facts(std::string_view app_id);

/// Where batches run and report: its worker pool and events. Until set (a
/// bare test, or before start-up) no lookup starts. Null (at exit) closes
/// lookups: running transfers are cancelled and the batches' client and
/// timer threads joined.
void set_store_lookup_host(app::AppHandle* app);

/// Decides which of `app_ids` need a store lookup and starts at most one
/// background batch of at most 25 of them; returns at once.
void schedule_store_lookups(std::span<const std::string> app_ids);

/// The batch: paced store requests, the merge, the file, the event. Each
/// request and wait happens off the worker pool.
void fetch_steam_store_facts(std::vector<std::string> app_ids);

/// Fresh facts of `app_id` from a 2xx body of the store, at `now`.
records::StoreFacts store_facts_from_body(std::string_view body, std::string_view app_id,
                                          std::uint64_t now);

/// Keeps a header image only on https at the CDN domain or a subdomain.
bool is_store_cdn_image(std::string_view url);

/// Store origin: TORVEX_STEAM_STORE_ORIGIN (read once) or the built-in one.
const std::string& steam_store_origin();

/// True while a batch runs (until its file is written).
bool store_lookup_in_flight();

/// Tests: forgets the back-off and the running-batch flag.
void reset_store_lookups_for_tests();

/// Epic "AppCategories" to a kind: empty unknown, plugins or engines other,
/// games game, anything else other.
records::InstalledGameKind epic_categories_kind(std::span<const std::string> categories);

}  // namespace torvex::steam_store
