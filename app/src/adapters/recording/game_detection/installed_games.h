#pragma once
// The games this computer has installed, rebuilt from disk on every call:
// the Steam libraries, the Epic launcher's manifests and the user's custom
// games. Runs on the caller's thread; never fails, unreadable sources are
// left out.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/game_detection/scoring.h"
#include "app/src/records/app_config.h"

namespace torvex::adapters::recording::game_detection {

/// Steam, then Epic, then custom entries; an install path seen before
/// (normalised) is dropped.
std::vector<InstalledGameEntry> build_installed_games_index();

/// Replaces the custom rules with those whose trimmed path is not empty
/// (stored untrimmed). On a poisoned rule lock the old list stays.
void set_custom_game_rules(std::span<const records::CustomGame> games);

/// Marks the rule lock as broken by a failed writer, as a crash mid-swap
/// would; afterwards the index has no custom entries and sets keep nothing.
void poison_custom_game_rules();

/// The library folder a libraryfolders.vdf line names, in either layout.
std::optional<std::string> vdf_library_path_from_line(std::string_view line);

/// The value of the first line whose first quoted token is `key`, with
/// doubled backslashes undone.
std::optional<std::string> read_vdf_key_values(std::string_view text, std::string_view key);

}  // namespace torvex::adapters::recording::game_detection
