/*
 * Builds one list of installed games from Steam manifests, Epic manifests and the user's custom
 * rules, then keeps the first entry for each normalised install path. Launcher files are read
 * again on every build, and one that can't be read or lacks a needed field is skipped without
 * failing the rest. The only state held between calls is the custom rule list: the setter replaces
 * it whole under an exclusive lock, and a build copies it under a shared one. Once the list is
 * poisoned, builds leave custom games out and the setter changes nothing.
 */
#include "app/src/adapters/recording/game_detection/installed_games.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "app/src/records/files_external.h"
#include "core/src/base/text.h"
#include "core/src/json/utf8.h"
#include "platform/fs/windows_path.h"

namespace torvex::adapters::recording::game_detection {
namespace {

namespace stdfs = std::filesystem;
using platform::fs::join_windows_path;

// The custom rules behind a read-write lock that, like a poisoned lock,
// refuses everyone once a writer failed while holding it.
struct CustomRules {
  std::shared_mutex mutex;
  // Never cleared once set, so custom games stay out of the index until the process ends.
  std::atomic<bool> poisoned{false};
  std::vector<records::CustomGame> rules;
};

CustomRules& custom_rules() {
  static CustomRules rules;
  return rules;
}

std::optional<std::string> read_text(std::string_view windows_path) {
  const auto local = platform::fs::local_path(windows_path);
  if (!local) {
    return std::nullopt;
  }
  std::ifstream in(*local, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // One invalid UTF-8 sequence rejects the whole file, so the parsers below see only valid text.
  if (in.bad() || !json::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

bool exists(std::string_view windows_path) {
  const auto local = platform::fs::local_path(windows_path);
  std::error_code ec;
  // The error-code overload returns false on failure, so a path that can't be queried counts as
  // missing.
  return local && stdfs::exists(*local, ec);
}

/// File names of `windows_folder` in listing order; empty when unreadable.
std::vector<std::string> list_files(std::string_view windows_folder) {
  std::vector<std::string> names;
  const auto local = platform::fs::local_path(windows_folder);
  if (!local) {
    return names;
  }
  std::error_code ec;
  stdfs::directory_iterator it(*local, ec);
  // An error on opening or stepping ends the loop instead of throwing; names gathered before it
  // are kept.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (json::is_valid_utf8(name)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Returns the text between quotes as slices of `line`, which must outlive them. The line "path"
// "D:\Games", quotes included, splits into an empty piece, path, a space, D:\Games and an empty
// piece; the odd zero-based pieces, path and D:\Games, are the tokens.
std::vector<std::string_view> quoted_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t piece = 0;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the line closes the final piece.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '"') {
      // Pieces 2, 4, 6... (1-based) lie between quotes; a last piece without
      // its closing quote still counts, as a split would give it.
      if (piece % 2 == 1) {
        tokens.push_back(line.substr(start, i - start));
      }
      ++piece;
      start = i + 1;
    }
  }
  return tokens;
}

std::string undo_doubled_backslashes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Skips the second of a pair, so two backslashes become one and three become two; a lone one
    // is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      ++i;
    }
  }
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool blank(std::string_view text) { return base::trim_whitespace(text).empty(); }

// Gives the part after the last dot, in its original case. A name whose only dot comes first, such
// as ".acf", has no extension.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view{} : name.substr(dot + 1);
}

void add_steam_library(std::string_view library, std::vector<InstalledGameEntry>& out) {
  const std::string steamapps = join_windows_path(library, "steamapps");
  for (const std::string& file : list_files(steamapps)) {
    if (file.size() < 12 || !file.starts_with("appmanifest_") || extension_of(file) != "acf") {
      continue;
    }
    const auto text = read_text(join_windows_path(steamapps, file));
    if (!text) {
      continue;
    }
    auto name = read_vdf_key_values(*text, "name");
    auto installdir = read_vdf_key_values(*text, "installdir");
    // Both values are required: without installdir there is no install path, which the index needs
    // to tell entries apart.
    if (!name || !installdir) {
      continue;
    }
    std::optional<std::string> app_id;
    // The prefix takes 12 characters and ".acf" 4, so more than 16 means something lies between.
    // "appmanifest_440.acf" has 19, and the 3 characters from position 12 give "440". If that part
    // isn't all digits, the game is still listed, only without an app id.
    if (file.size() > 16 && file.ends_with(".acf")) {
      const std::string_view middle = std::string_view(file).substr(12, file.size() - 16);
      if (all_digits(middle)) {
        app_id = std::string(middle);
      }
    }
    out.push_back(
        {.name = std::move(*name),
         .install_path = join_windows_path(join_windows_path(steamapps, "common"), *installdir),
         .steam_app_id = std::move(app_id),
         .launcher = std::string(kLauncherSteam)});
  }
}

void add_steam(std::vector<InstalledGameEntry>& out) {
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles"}) {
    const char* base = std::getenv(variable);
    if (base == nullptr) {
      continue;
    }
    const std::string root = join_windows_path(base, "Steam");
    if (!exists(join_windows_path(root, "steamapps"))) {
      continue;
    }
    // The Steam folder itself counts as a library even when libraryfolders.vdf is missing or
    // unreadable.
    std::vector<std::string> libraries{root};
    if (const auto vdf = read_text(join_windows_path(root, "steamapps\\libraryfolders.vdf"))) {
      std::string_view rest = *vdf;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (auto library = vdf_library_path_from_line(rest.substr(0, end))) {
          libraries.push_back(std::move(*library));
        }
        // A last line without a line feed has been handled by now, so emptying the rest ends the
        // loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      }
    }
    for (const std::string& library : libraries) {
      add_steam_library(library, out);
    }
  }
}

void add_epic(std::vector<InstalledGameEntry>& out) {
  const char* data = std::getenv("PROGRAMDATA");
  const std::string folder = join_windows_path(data != nullptr ? data : "C:\\ProgramData",
                                               "Epic\\EpicGamesLauncher\\Data\\Manifests");
  for (const std::string& file : list_files(folder)) {
    const std::string_view ext = extension_of(file);
    if (ext != "item" && ext != "json") {
      continue;
    }
    const auto text = read_text(join_windows_path(folder, file));
    if (!text) {
      continue;
    }
    auto manifest = records::read_epic_manifest(*text);
    if (!manifest || blank(manifest->display_name) || blank(manifest->install_location)) {
      continue;
    }
    std::optional<std::string> exe_path;
    if (!blank(manifest->launch_executable)) {
      std::string joined =
          join_windows_path(manifest->install_location, manifest->launch_executable);
      // An executable that isn't on disk only leaves exe_path empty; the game itself is still
      // listed.
      if (exists(joined)) {
        exe_path = std::move(joined);
      }
    }
    out.push_back({.name = std::move(manifest->display_name),
                   .install_path = std::move(manifest->install_location),
                   .categories = std::move(manifest->app_categories),
                   .exe_path = std::move(exe_path),
                   .launcher = std::string(kLauncherEpic)});
  }
}

void add_custom(std::vector<InstalledGameEntry>& out) {
  CustomRules& rules = custom_rules();
  std::vector<records::CustomGame> copy;
  {
    // The lock covers just the poison test and the copy; the entries are then built from the copy
    // without holding up a writer.
    const std::shared_lock lock(rules.mutex);
    if (rules.poisoned) {
      return;
    }
    copy = rules.rules;
  }
  for (records::CustomGame& game : copy) {
    // The rule's one path serves as both install path and executable, so the record builder can
    // try it for an icon. It is copied twice, not moved, because both fields need it.
    out.push_back({.name = std::move(game.name),
                   .install_path = game.path,
                   .exe_path = game.path,
                   .launcher = std::string(kLauncherCustom)});
  }
}

}  // namespace

std::vector<InstalledGameEntry> build_installed_games_index() {
  std::vector<InstalledGameEntry> all;
  add_steam(all);
  add_epic(all);
  add_custom(all);
  std::vector<InstalledGameEntry> kept;
  std::unordered_set<std::string> seen;
  for (InstalledGameEntry& entry : all) {
    // insert reports false for a path already seen, so the earlier source wins: Steam before Epic
    // before custom rules. Only the comparison uses the normalised form; the kept entry retains
    // its path as found.
    if (seen.insert(normalize_match_path(entry.install_path)).second) {
      kept.push_back(std::move(entry));
    }
  }
  return kept;
}

void set_custom_game_rules(std::span<const records::CustomGame> games) {
  // Filtered and copied before the lock is taken, so readers wait only for the swap.
  std::vector<records::CustomGame> next;
  for (const records::CustomGame& game : games) {
    if (!blank(game.path)) {
      next.push_back(game);
    }
  }
  CustomRules& rules = custom_rules();
  const std::unique_lock lock(rules.mutex);
  if (!rules.poisoned) {
    // The old rules end up in `next`, which was declared before the lock and is therefore
    // destroyed after its release.
    rules.rules.swap(next);
  }
}

void poison_custom_game_rules() {
  CustomRules& rules = custom_rules();
  // Waits for index builds that are copying the rules; those still get the full list, later ones
  // get none.
  const std::unique_lock lock(rules.mutex);
  rules.poisoned = true;
}

std::optional<std::string> vdf_library_path_from_line(std::string_view line) {
  const auto tokens = quoted_tokens(line);
  if (tokens.empty()) {
    return std::nullopt;
  }
  // Accepts two line forms: a number followed by a path, such as "1" "D:\Games", and the key
  // "path" followed by a path. The numbered form must hold a drive separator, so a bare "0" or a
  // pair such as "440" "12345" isn't taken for a library.
  if (all_digits(tokens[0])) {
    if (tokens.size() > 1 && (tokens[1].contains(":\\") || tokens[1].contains(":/"))) {
      return std::string(tokens[1]);
    }
    return std::nullopt;
  }
  if (tokens[0] == "path" && tokens.size() > 1) {
    return std::string(tokens[1]);
  }
  return std::nullopt;
}

// Scans line by line without following braces, so the first line whose first token equals the key
// wins at any nesting depth. Key and value are compared and returned with doubled backslashes
// undone.
std::optional<std::string> read_vdf_key_values(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const auto tokens = quoted_tokens(line);
    if (!tokens.empty() && undo_doubled_backslashes(tokens[0]) == key) {
      // A matching key with no value on its line, as one that opens a block, ends the search
      // instead of moving on to a later match.
      if (tokens.size() < 2) {
        return std::nullopt;
      }
      return undo_doubled_backslashes(tokens[1]);
    }
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace torvex::adapters::recording::game_detection
