#pragma once
// list_installed_games in its least form: the custom games of the settings,
// until the launcher libraries are scanned too.

#include <span>
#include <vector>

#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/app_config.h"
#include "app/src/records/results_games.h"

namespace torvex::commands::recording {

/// One record per custom game with a non-blank path, sorted as game lists are.
std::vector<records::InstalledGame> custom_installed_games(
    std::span<const records::CustomGame> custom);

void register_game_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::recording
