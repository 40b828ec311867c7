/*
 * Parses two embedded tab-separated texts into hash maps and answers exact lookups on them. Both
 * builders walk their text line by line, skip malformed rows and store slices instead of copies,
 * so the text must outlive the table; the embedded arrays last for the whole program. The lookup
 * functions go through the accessors, so the first lookup in a table pays for building it.
 */
#include "app/src/adapters/recording/game_detection/game_tables.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace torvex::adapters::recording::game_detection {
namespace embedded {
// Generated from the .tsv files in detectable/ at build time.
extern const char game_database_text[];
extern const std::size_t game_database_size;
extern const char art_table_text[];
extern const std::size_t art_table_size;
}  // namespace embedded

namespace {

template <typename RowFn>
void for_each_line(std::string_view text, RowFn&& row) {
  // A last line without a line feed is still delivered, and a trailing line feed adds no empty
  // row: "a\nb" and "a\nb\n" both give "a" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    row(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> find(
    const std::unordered_map<std::string_view, std::string_view>& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace

GameDatabase build_game_database(std::string_view text) {
  GameDatabase db;
  // Sized once for every row: growing rehashes each map a dozen times.
  const auto rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  db.by_path.reserve(rows);
  db.by_exe.reserve(rows);
  std::unordered_set<std::string_view> ambiguous;
  for_each_line(text, [&](std::string_view row) {
    const auto tab = row.find('\t');
    // Skips a row with no tab, an empty key or an empty name.
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == row.size()) {
      return;
    }
    const std::string_view key = row.substr(0, tab);
    const std::string_view name = row.substr(tab + 1);
    db.by_path.insert_or_assign(key, name);
    const auto slash = key.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? key : key.substr(slash + 1);
    // Keeps the first name seen for a file name. A later row with the same name changes nothing;
    // one with another name marks the piece as ambiguous.
    const auto [it, inserted] = db.by_exe.try_emplace(piece, name);
    if (!inserted && it->second != name) {
      ambiguous.insert(piece);
    }
  });
  // Erased only after the last row, because erasing at once would let a later row put the piece
  // back. With "a/x.exe" as One, "b/x.exe" as Two and "c/x.exe" as One, the third row would
  // otherwise restore "x.exe" as One.
  for (const std::string_view piece : ambiguous) {
    db.by_exe.erase(piece);
  }
  return db;
}

DetectableArtTable build_detectable_art_table(std::string_view text) {
  DetectableArtTable table;
  for_each_line(text, [&](std::string_view line) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const auto first = line.find('\t');
    if (first == std::string_view::npos || first == 0) {
      return;
    }
    const auto second = line.find('\t', first + 1);
    // Both the id and the hash must be non-empty.
    if (second == std::string_view::npos || second == first + 1 || second + 1 == line.size()) {
      return;
    }
    // The value is one slice holding id, tab and hash; callers split it themselves.
    table.by_slug.insert_or_assign(line.substr(0, first), line.substr(first + 1));
  });
  return table;
}

const GameDatabase& game_database() {
  // A function-local static is the one-time guard: concurrent first callers wait.
  static const GameDatabase db = build_game_database(
      std::string_view(embedded::game_database_text, embedded::game_database_size));
  return db;
}

std::optional<std::string_view> game_database_by_exe(std::string_view file_name) {
  return find(game_database().by_exe, file_name);
}

std::optional<std::string_view> game_database_by_path(std::string_view suffix) {
  return find(game_database().by_path, suffix);
}

const DetectableArtTable& detectable_art_table() {
  static const DetectableArtTable table = build_detectable_art_table(
      std::string_view(embedded::art_table_text, embedded::art_table_size));
  return table;
}

std::optional<std::string_view> detectable_art_lookup(std::string_view slug) {
  return find(detectable_art_table().by_slug, slug);
}

}  // namespace torvex::adapters::recording::game_detection
