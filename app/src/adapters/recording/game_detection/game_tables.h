#pragma once
// The two read-only game tables embedded in the program: executable names
// and path tails to game names, and game-name slugs to chat-service art.
// Each is built from its embedded text on first use and never changes; the
// maps hold slices of that text. Safe to read from any thread.

#include <optional>
#include <string_view>
#include <unordered_map>

namespace torvex::adapters::recording::game_detection {

struct GameDatabase {
  /// Every key (lower-case path tail joined with "/") -> name; a repeated
  /// key keeps the later row.
  std::unordered_map<std::string_view, std::string_view> by_path;
  /// A key's final piece -> name, only for pieces seen with one name.
  std::unordered_map<std::string_view, std::string_view> by_exe;
};

struct DetectableArtTable {
  /// Slug -> "application id TAB icon hash".
  std::unordered_map<std::string_view, std::string_view> by_slug;
};

/// Builds a database over `text` (rows "key TAB name", LF-separated); the
/// result refers into `text`.
GameDatabase build_game_database(std::string_view text);
/// Builds an art table over `text` (rows "slug TAB id TAB hash").
DetectableArtTable build_detectable_art_table(std::string_view text);

/// The embedded database, built on first use.
const GameDatabase& game_database();
/// Exact, case-sensitive; callers pass a lower-cased file name.
std::optional<std::string_view> game_database_by_exe(std::string_view file_name);
/// Exact; callers pass a lower-cased suffix joined with "/".
std::optional<std::string_view> game_database_by_path(std::string_view suffix);

/// The embedded art table, built on first use.
const DetectableArtTable& detectable_art_table();
std::optional<std::string_view> detectable_art_lookup(std::string_view slug);

}  // namespace torvex::adapters::recording::game_detection
