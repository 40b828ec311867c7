#include "app/src/steam_store/store_cache.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/src/base/text.h"
#include "core/src/log/log.h"

namespace torvex::steam_store {
namespace {

constexpr std::string_view kLogTarget = "torvex_desktop_lib::steam_store";

struct StoreCache {
  std::mutex mutex;
  records::StoreFactsCache entries;
  std::filesystem::path path;
};

StoreCache& store_cache() {
  static StoreCache cache;
  return cache;
}

bool has_category(std::span<const std::string> categories, std::string_view wanted) {
  return std::ranges::any_of(categories, [&](const std::string& category) {
    return base::ascii_lower(category) == wanted;
  });
}

}  // namespace

void load_steam_store_cache(const std::filesystem::path& path) {
  records::StoreFactsCache loaded;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto parsed = records::read_store_facts_cache(text)) {
      loaded = std::move(*parsed);
    } else {
      TORVEX_WARN(kLogTarget, "steam store cache unreadable, starting empty",
                  log::display("path", path.string()), log::display("error", parsed.error()));
    }
  }
  StoreCache& cache = store_cache();
  const std::scoped_lock lock(cache.mutex);
  cache.entries = std::move(loaded);
  cache.path = path;
}

std::optional<records::StoreFacts> steam_store_facts(std::string_view app_id) {
  StoreCache& cache = store_cache();
  const std::scoped_lock lock(cache.mutex);
  const auto it = cache.entries.find(std::string(app_id));
  if (it == cache.entries.end()) {
    return std::nullopt;
  }
  return it->second;
}

void schedule_store_lookups(std::span<const std::string> /*app_ids*/) {}

records::InstalledGameKind epic_categories_kind(std::span<const std::string> categories) {
  if (categories.empty()) {
    return records::InstalledGameKind::Unknown;
  }
  if (has_category(categories, "plugins") || has_category(categories, "engines")) {
    return records::InstalledGameKind::Other;
  }
  if (has_category(categories, "games")) {
    return records::InstalledGameKind::Game;
  }
  return records::InstalledGameKind::Other;
}

}  // namespace torvex::steam_store
