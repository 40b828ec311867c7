#pragma once
// Installed-games index entries turned into the interface's game records,
// sorted as the game lists show them. Runs on the caller's thread.

#include <span>
#include <vector>

#include "app/src/adapters/recording/game_detection/scoring.h"
#include "app/src/records/results_games.h"

namespace torvex::adapters::recording::game_detection {

/// One record per entry, in entry order; art is filled in later.
std::vector<records::InstalledGame> build_installed_game_records(
    std::span<const InstalledGameEntry> entries);

/// The records of `entries`, sorted (stable) by folded name, launcher, path.
std::vector<records::InstalledGame> finish_installed_games(
    std::span<const InstalledGameEntry> entries);

}  // namespace torvex::adapters::recording::game_detection
