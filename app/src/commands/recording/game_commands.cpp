/*
 * Lists installed games, keeps the user's own additions in the settings, and tells whether a
 * recognized game has an open window. Adding and removing follow one path: change the settings
 * under the write lock, hand the saved rules to game detection, then scan again and return the new
 * list. Steam facts already known are merged into each list, and lookups are scheduled for its
 * Steam ids.
 */
#include "app/src/commands/recording/game_commands.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/game_detection/game_entries.h"
#include "app/src/adapters/recording/game_detection/installed_games.h"
#include "app/src/adapters/recording/game_detection/probe.h"
#include "app/src/adapters/recording/wgc_direct/source_gather.h"
#include "app/src/settings/apply.h"
#include "app/src/settings/settings_file.h"
#include "app/src/steam_store/store_cache.h"
#include "core/src/base/text.h"
#include "platform/fs/windows_path.h"

namespace torvex::commands::recording {
namespace {

namespace detection = adapters::recording::game_detection;

constexpr std::string_view kNoFileSelected = "No file selected.";
constexpr std::string_view kFileNotFound = "That file could not be found.";
constexpr std::string_view kDefaultCustomName = "Custom game";

// ASCII case is ignored, so "C:\Games\A.exe" matches "c:\games\a.EXE". Separators are compared as
// they are: "C:/Games/A.exe" is a different path.
bool same_path(std::string_view a, std::string_view b) {
  return base::ascii_lower(a) == base::ascii_lower(b);
}

// A path without a local form counts as no file, and so does one that cannot be examined, since
// the error_code overload does not throw.
bool is_regular_file(std::string_view windows_path) {
  const auto local = platform::fs::local_path(windows_path);
  std::error_code ec;
  return local && std::filesystem::is_regular_file(*local, ec);
}

// "D:\Games\My Game.exe" gives "My Game". The folder part is cut by hand because a backslash is no
// separator for std::filesystem on POSIX systems. A path ending in a separator leaves an empty
// name and gets the default.
std::string custom_game_name(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  const std::string file(sep == std::string_view::npos ? path : path.substr(sep + 1));
  // A leading dot does not start an extension: ".exe" keeps its name.
  const std::string stem = std::filesystem::path(file).stem().string();
  const std::string_view trimmed = base::trim_whitespace(stem);
  return trimmed.empty() ? std::string(kDefaultCustomName) : std::string(trimmed);
}

// The rules are set before the scan so that it runs with the list just saved. Both callers still
// hold the settings write lock here, which keeps the rules in the same order as the saves.
std::vector<records::InstalledGame> listed_after_rules(const records::AppConfig& config) {
  detection::set_custom_game_rules(config.custom_games);
  return game_with_store_facts(collect_installed_games());
}

}  // namespace

std::vector<records::InstalledGame> collect_installed_games() {
  return detection::finish_installed_games(detection::build_installed_games_index());
}

std::vector<records::InstalledGame> game_with_store_facts(
    std::vector<records::InstalledGame> games) {
  std::vector<std::string> ids;
  for (records::InstalledGame& game : games) {
    if (!game.steam_app_id) {
      continue;
    }
    // A game without facts stays in the list unchanged, and its id is still scheduled below.
    if (const auto facts = steam_store::steam_store_facts(*game.steam_app_id)) {
      game.art_url = facts->header_image;
      // Only an unknown kind is replaced, so a kind set by detection wins. A store kind of "demo"
      // counts as a game, while "dlc" becomes Other.
      if (facts->ok && facts->kind && game.kind == records::InstalledGameKind::Unknown) {
        const std::string& kind = *facts->kind;
        game.kind = kind == "game" || kind == "demo" || kind == "mod"
                        ? records::InstalledGameKind::Game
                        : records::InstalledGameKind::Other;
      }
    }
    ids.push_back(*game.steam_app_id);
  }
  steam_store::schedule_store_lookups(ids);
  return games;
}

std::vector<records::InstalledGame> list_installed_games() {
  return game_with_store_facts(collect_installed_games());
}

std::expected<std::vector<records::InstalledGame>, std::string> add_custom_game(
    std::string_view path) {
  const std::string trimmed(base::trim_whitespace(path));
  if (trimmed.empty()) {
    return std::unexpected(std::string(kNoFileSelected));
  }
  // Checked before the lock is taken, so file access does not hold up other settings writers.
  if (!is_regular_file(trimmed)) {
    return std::unexpected(std::string(kFileNotFound));
  }
  // One writer at a time for the whole load-change-save, so an add and a
  // settings save cannot erase each other's change.
  const std::scoped_lock lock(settings::settings_write_lock());
  records::AppConfig config = settings::load();
  const bool listed = std::ranges::any_of(
      config.custom_games,
      [&](const records::CustomGame& game) { return same_path(game.path, trimmed); });
  // Adding a listed path again is no error: nothing is written, and the current list is returned.
  if (!listed) {
    config.custom_games.push_back({custom_game_name(trimmed), trimmed});
    auto saved = settings::save(config);
    if (!saved) {
      return std::unexpected(std::move(saved.error()));
    }
    // Continues with the config that save returned, so the detection rules match what was stored,
    // not what was requested.
    config = std::move(*saved);
  }
  return listed_after_rules(config);
}

// Unlike adding, this does not require the file to exist, so a game that has been uninstalled can
// still be taken off the list.
std::expected<std::vector<records::InstalledGame>, std::string> remove_custom_game(
    std::string_view path) {
  const std::string trimmed(base::trim_whitespace(path));
  const std::scoped_lock lock(settings::settings_write_lock());
  records::AppConfig config = settings::load();
  // Erases each entry that matches apart from case. When none does, the settings file is left
  // alone and the call still succeeds.
  const auto removed = std::erase_if(config.custom_games, [&](const records::CustomGame& game) {
    return same_path(game.path, trimmed);
  });
  if (removed > 0) {
    auto saved = settings::save(config);
    if (!saved) {
      return std::unexpected(std::move(saved.error()));
    }
    config = std::move(*saved);
  }
  return listed_after_rules(config);
}

std::expected<bool, adapters::recording::RecordingError> recognized_game_running() {
  namespace wgc = adapters::recording::wgc_direct;
  // Built once and reused for every window, since the scan does not depend on the window.
  const auto entries = detection::build_installed_games_index();
  const auto windows = wgc::enumerate_window_facts();
  // A failed enumeration is reported as an error, so callers can tell it from "no game running".
  if (!windows) {
    std::string text = windows.error().message();
    return std::unexpected(
        adapters::recording::RecordingError::adapter(text.empty() ? windows.error().text() : text));
  }
  // Lets the window filter take this process's own windows into account.
  const std::uint32_t own = platform::win32::get_current_process_id();
  for (const wgc::WindowFacts& window : *windows) {
    if (!wgc::offers_window(window, own)) {
      continue;
    }
    // A candidate alone is not enough, it must also be recognized. The first such window ends the
    // search.
    if (const auto candidate = detection::probe_game_window(window.handle, entries);
        candidate && candidate->recognized) {
      return true;
    }
  }
  return false;
}

// Applies the rules without a rescan or a save, for callers that already hold a config.
void refresh_custom_games(const records::AppConfig& config) {
  detection::set_custom_game_rules(config.custom_games);
}

void register_game_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  table.add(command("list_installed_games", Mode::Sync, [] { return list_installed_games(); }));
  // The argument is read as an owned string, and the lambda passes it on as a view that is valid
  // for the length of the call.
  table.add(command(
      "add_custom_game", Mode::Sync, [](const std::string& path) { return add_custom_game(path); },
      arg<std::string>("path")));
  table.add(command(
      "remove_custom_game", Mode::Sync,
      [](const std::string& path) { return remove_custom_game(path); }, arg<std::string>("path")));
}

}  // namespace torvex::commands::recording
