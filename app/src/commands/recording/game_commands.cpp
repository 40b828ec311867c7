#include "app/src/commands/recording/game_commands.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/src/settings/settings_file.h"

namespace torvex::commands::recording {
namespace {

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<records::InstalledGame> custom_installed_games(
    std::span<const records::CustomGame> custom) {
  std::vector<records::InstalledGame> games;
  games.reserve(custom.size());
  for (const auto& game : custom) {
    if (blank(game.path)) continue;
    records::InstalledGame entry;
    // A custom game's install path is the executable itself.
    entry.id = "custom://" + ascii_lower(game.path);
    entry.name = game.name;
    entry.launcher = "Custom";
    entry.install_path = game.path;
    entry.kind = records::InstalledGameKind::Game;
    games.push_back(std::move(entry));
  }
  records::sort_installed_games(games);
  return games;
}

void register_game_commands(dispatch::CommandTable& table) {
  using dispatch::command;
  using dispatch::Mode;
  table.add(command("list_installed_games", Mode::Sync,
                    [] { return custom_installed_games(settings::load().custom_games); }));
}

}  // namespace torvex::commands::recording
