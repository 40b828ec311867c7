/*
 * Maps each index entry to one game record, giving it an id, a kind and, for some entries, an
 * icon. The kind comes from the launcher, the name and the Epic categories. Building keeps entry
 * order; finishing runs the same build and then sorts.
 */
#include "app/src/adapters/recording/game_detection/game_entries.h"

#include "app/src/adapters/recording/game_detection/exe_icon.h"
#include "app/src/steam_store/store_cache.h"
#include "core/src/base/text.h"

namespace torvex::adapters::recording::game_detection {
namespace {

records::InstalledGameKind kind_of(const InstalledGameEntry& entry) {
  // Tested before the overlay check, so a game the user added stays a Game even if its name looks
  // like a crosshair tool.
  if (entry.launcher == kLauncherCustom) {
    return records::InstalledGameKind::Game;
  }
  if (is_crosshair_overlay_tool("", "", entry.name, std::nullopt)) {
    return records::InstalledGameKind::Other;
  }
  if (entry.launcher == kLauncherEpic) {
    return steam_store::epic_categories_kind(entry.categories);
  }
  return records::InstalledGameKind::Unknown;
}

}  // namespace

std::vector<records::InstalledGame> build_installed_game_records(
    std::span<const InstalledGameEntry> entries) {
  std::vector<records::InstalledGame> games;
  games.reserve(entries.size());
  for (const InstalledGameEntry& entry : entries) {
    records::InstalledGame game;
    // The normalised path is also what the installed-games index removes duplicates by, so entries
    // from that index differ in this part of the id.
    game.id = base::ascii_lower(entry.launcher) + "://" + normalize_match_path(entry.install_path);
    game.name = entry.name;
    game.launcher = entry.launcher;
    game.install_path = entry.install_path;
    game.steam_app_id = entry.steam_app_id;
    game.kind = kind_of(entry);
    // Steam games get the store's artwork instead.
    if (!entry.steam_app_id && entry.exe_path) {
      game.icon_data_url = executable_icon_data_url(*entry.exe_path);
    }
    games.push_back(std::move(game));
  }
  return games;
}

std::vector<records::InstalledGame> finish_installed_games(
    std::span<const InstalledGameEntry> entries) {
  auto games = build_installed_game_records(entries);
  records::sort_installed_games(games);
  return games;
}

}  // namespace torvex::adapters::recording::game_detection
