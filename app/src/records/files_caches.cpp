/*
 * Converts the two caches between JSON text and their structs, and rejects a cached icon that is
 * not a well-formed hash.
 */
#include "app/src/records/files_caches.h"

namespace torvex::records {

json::Result<StoreFactsCache> read_store_facts_cache(std::string_view text) {
  return json::from_text<StoreFactsCache>(text);
}

// Dereferenced unchecked, which relies on the facts holding no field whose writing can fail, such
// as a filesystem path.
std::string write_store_facts_cache(const StoreFactsCache& cache) { return *json::to_text(cache); }

bool is_valid_icon_hash(std::string_view icon) {
  // Dropped before the length check: "a_" plus 32 digits passes at 34 characters, while "a_" alone
  // becomes empty and fails.
  if (icon.starts_with("a_")) icon.remove_prefix(2);
  if (icon.empty() || icon.size() > 32) return false;
  for (const char c : icon) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

json::Result<DiscordArtEntry> read_discord_art_entry(std::string_view text) {
  auto entry = json::from_text<DiscordArtEntry>(text);
  // A parse failure leaves first, because the icon check below reads through the entry.
  if (!entry) return entry;
  // The hash becomes part of a CDN address; anything else is not trusted.
  if (entry->icon && !is_valid_icon_hash(*entry->icon)) return json::fail("invalid icon hash");
  return entry;
}

std::string write_discord_art_entry(const DiscordArtEntry& entry) { return *json::to_text(entry); }

}  // namespace torvex::records
