#pragma once
// The two caches of the local application-data directory: the store-facts
// cache "steam-store.json" (application id -> StoreFacts) and one Discord art
// cache entry per application in "discord-art-v1". Times are Unix seconds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/src/json/record.h"

namespace torvex::records {

/// What the store said about one application.
struct StoreFacts {
  std::optional<std::string> kind;
  std::optional<std::string> header_image;
  std::uint64_t checked_at = 0;
  bool ok = false;

  bool operator==(const StoreFacts&) const = default;
};

/// Application id (decimal text) -> facts; a later duplicate id replaces an
/// earlier one.
using StoreFactsCache = std::map<std::string, StoreFacts>;

json::Result<StoreFactsCache> read_store_facts_cache(std::string_view text);
/// Compact text of the whole cache.
std::string write_store_facts_cache(const StoreFactsCache& cache);

/// One cached Discord application icon lookup.
struct DiscordArtEntry {
  std::optional<std::string> icon;  // absent: the application has no icon
  std::uint64_t checked_at = 0;

  bool operator==(const DiscordArtEntry&) const = default;
};

/// An optional "a_" (animated) and then 1 to 32 hexadecimal digits.
bool is_valid_icon_hash(std::string_view icon);

/// Reads an entry; an icon that is not a valid hash fails like an unreadable
/// entry, so the art is looked up again.
json::Result<DiscordArtEntry> read_discord_art_entry(std::string_view text);
/// Compact text, `icon` first.
std::string write_discord_art_entry(const DiscordArtEntry& entry);

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::StoreFacts> {
  using R = records::StoreFacts;
  static constexpr std::string_view name = "StoreFacts";
  static constexpr auto fields =
      std::make_tuple(optional("kind", &R::kind), optional("header_image", &R::header_image),
                      required("checked_at", &R::checked_at), required("ok", &R::ok));
};

template <>
struct RecordDesc<records::DiscordArtEntry> {
  using R = records::DiscordArtEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::make_tuple(optional("icon", &R::icon), required("checked_at", &R::checked_at));
};

}  // namespace torvex::json
