#pragma once
// The installed-games commands and the custom games they keep in step
// between the settings file and the index's rules. The commands run
// synchronously on the command dispatcher.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/recording_error.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/app_config.h"
#include "app/src/records/results_games.h"

namespace torvex::commands::recording {

/// The index as sorted records.
std::vector<records::InstalledGame> collect_installed_games();

/// Adds the cached Steam store kind and header image; schedules lookups.
std::vector<records::InstalledGame> game_with_store_facts(
    std::vector<records::InstalledGame> games);

std::vector<records::InstalledGame> list_installed_games();
/// Error texts: "No file selected.", "That file could not be found.", or
/// the settings save's own text.
std::expected<std::vector<records::InstalledGame>, std::string> add_custom_game(
    std::string_view path);
std::expected<std::vector<records::InstalledGame>, std::string> remove_custom_game(
    std::string_view path);

/// Whether a window of another process is recognized as a game now; the
/// enumeration's failure as an adapter error.
std::expected<bool, adapters::recording::RecordingError> recognized_game_running();

/// Start-up: the index's custom rules from the loaded settings.
void refresh_custom_games(const records::AppConfig& config);

void register_game_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::recording
