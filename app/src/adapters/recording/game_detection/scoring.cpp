/*
 * Decides whether an observed window is a game by adding up weighted clues, and picks the name to
 * show. The window is first matched to an installed entry by path; that entry, the word lists and
 * the game database give points, while helper, non-game and store-listing checks take them away. A
 * library match without a second sign that this window is the game itself is held below the
 * recognition limit. Text is lowercased before it meets the word lists, so their entries have to
 * be lowercase too.
 */
#include "app/src/adapters/recording/game_detection/scoring.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/adapters/recording/game_detection/game_tables.h"
#include "app/src/steam_store/store_cache.h"
#include "core/src/base/text.h"

namespace torvex::adapters::recording::game_detection {
namespace {

constexpr std::array<std::string_view, 21> kProcessNeedles = {"valorant",
                                                              "fortnite",
                                                              "cs2",
                                                              "csgo",
                                                              "minecraft",
                                                              "javaw",
                                                              "helldivers",
                                                              "overwatch",
                                                              "rocketleague",
                                                              "r5apex",
                                                              "league of legends",
                                                              "leagueclientuxrender",
                                                              "dota2",
                                                              "wow",
                                                              "eldenring",
                                                              "balatro",
                                                              "robloxplayer",
                                                              "destiny2",
                                                              "warframe",
                                                              "forza",
                                                              "rainbowsix"};
constexpr std::array<std::string_view, 11> kTitleNeedles = {
    "counter-strike", "valorant",          "fortnite", "minecraft",
    "apex legends",   "league of legends", "dota 2",   "world of warcraft",
    "balatro",        "rainbow six",       "forza"};
constexpr std::array<std::string_view, 9> kHelperProcessNeedles = {
    "crash", "crashpad", "cef", "helper", "launcher", "bootstrapper", "updater", "redist", "setup"};
constexpr std::array<std::string_view, 9> kHelperTitleNeedles = {
    "crash reporter", "launcher", "updater", "installer", "setup",
    "settings",       "login",    "sign in", "error"};
constexpr std::array<std::string_view, 19> kNonGameProcessNeedles = {"discord",
                                                                     "ts3client",
                                                                     "teamspeak",
                                                                     "chrome",
                                                                     "msedge",
                                                                     "firefox",
                                                                     "obs64",
                                                                     "obs32",
                                                                     "steamwebhelper",
                                                                     "steam.exe",
                                                                     "epicgameslauncher",
                                                                     "explorer",
                                                                     "applicationframehost",
                                                                     "torvex-desktop",
                                                                     "code.exe",
                                                                     "cursor.exe",
                                                                     "spotify",
                                                                     "slack",
                                                                     "teams"};
constexpr std::array<std::string_view, 9> kNonGameTitleNeedles = {
    "settings",           "program manager", "task manager",
    "visual studio code", "google chrome",   "discord",
    "teamspeak",          "steam",           "obs"};
// The separators on both sides make a marker match a whole folder name, not part of one. The
// tested path is lowercased but keeps its separators, so only backslash paths can match.
constexpr std::array<std::string_view, 7> kStoreMarkers = {
    "\\steamapps\\common\\", "\\epic games\\", "\\riot games\\", "\\battlenet\\",
    "\\battle.net\\",        "\\ea games\\",   "\\ubisoft\\"};

constexpr std::string_view kPlutoniumExe = "plutonium-bootstrapper-win32.exe";
constexpr std::string_view kPlutoniumTitle = "plutonium t6 ";
constexpr std::string_view kPlutoniumName = "Call of Duty: Black Ops II";
constexpr std::string_view kSeparator = " \u00b7 ";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view needle) { return text.contains(needle); });
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits at either separator and drops empty pieces: "C:\Games//Foo\" gives "C:", "Games" and
// "Foo". The loop runs one step past the end to emit the last piece. The pieces are views into
// path, which has to outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) {
        pieces.push_back(path.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return pieces;
}

std::string_view final_component(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) {
    path.remove_suffix(1);
  }
  const auto sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::size_t component_count(std::string_view path) { return split_path(path).size(); }

// "cod", "cod4": a letter-digit run that is "cod" and digits only.
bool has_cod_run(std::string_view exe) {
  // Expects lowercase text. "cod4.exe" has the run "cod4" and matches; "codec.exe" has "codec",
  // whose rest "ec" is not digits, and the run in "mycod.exe" does not start with "cod".
  std::size_t i = 0;
  while (i < exe.size()) {
    if (!is_ascii_alnum(exe[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < exe.size() && is_ascii_alnum(exe[end])) {
      ++end;
    }
    const std::string_view run = exe.substr(i, end - i);
    if (run.size() >= 3 && run.starts_with("cod") &&
        std::ranges::all_of(run.substr(3), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    i = end;
  }
  return false;
}

std::string reduce_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_ascii_alnum(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

bool either_contains(std::string_view a, std::string_view b) {
  return a.contains(b) || b.contains(a);
}

// Compares ASCII letters and digits only: "Portal 2" becomes "portal2" and agrees with the title
// "Portal 2 - Vulkan", reduced to "portal2vulkan". Containment counts in either direction. Entry
// names with fewer than four such characters are refused, since so short a text can turn up in
// others by chance.
bool entry_name_agrees(std::string_view entry_name, std::string_view title, std::string_view exe) {
  const std::string name = reduce_name(entry_name);
  if (name.size() < 4) {
    return false;
  }
  while (exe.ends_with(".exe")) {
    exe.remove_suffix(4);
  }
  return either_contains(name, reduce_name(title)) || either_contains(name, reduce_name(exe));
}

// Looks for the entry whose install path holds the executable. If there is none, a custom entry
// whose last path piece equals the executable name is taken, which also serves windows whose path
// could not be read. exe has to be lowercase. The result points into entries and is valid only as
// long as they are.
const InstalledGameEntry* match_entry(const WindowObservation& obs, std::string_view exe,
                                      std::span<const InstalledGameEntry> entries) {
  const InstalledGameEntry* best = nullptr;
  std::size_t best_depth = 0;
  if (obs.exe_path) {
    for (const InstalledGameEntry& entry : entries) {
      if (!path_is_within(*obs.exe_path, entry.install_path)) {
        continue;
      }
      // The deepest folder wins, so a custom game inside a library folder
      // beats the library entry; on a tie the later entry.
      const std::size_t depth = component_count(normalize_match_path(entry.install_path));
      // If "D:\Games" (depth 2) and "D:\Games\Foo" (depth 3) both hold the executable, the second
      // wins in whichever order they come.
      if (best == nullptr || depth >= best_depth) {
        best = &entry;
        best_depth = depth;
      }
    }
  }
  if (best != nullptr || exe.empty()) {
    return best;
  }
  for (const InstalledGameEntry& entry : entries) {
    if (entry.launcher == kLauncherCustom &&
        base::ascii_lower(final_component(entry.install_path)) == exe) {
      return &entry;
    }
  }
  return nullptr;
}

// Tries the executable name, then the end of the path, the longer and more specific part first.
// For "C:\Games\Foo\bin\foo.exe" the keys are "foo.exe", "foo/bin/foo.exe" and "bin/foo.exe".
std::optional<std::string> database_name(std::string_view exe,
                                         const std::optional<std::string>& exe_path) {
  const auto sep = exe.find_last_of("\\/");
  const std::string_view key = sep == std::string_view::npos ? exe : exe.substr(sep + 1);
  if (key.empty()) {
    return std::nullopt;
  }
  if (const auto name = game_database_by_exe(key)) {
    return std::string(*name);
  }
  if (!exe_path) {
    return std::nullopt;
  }
  std::string lowered = base::ascii_lower(*exe_path);
  std::ranges::replace(lowered, '\\', '/');
  const std::size_t pieces = static_cast<std::size_t>(std::ranges::count(lowered, '/')) + 1;
  // The last three pieces joined with "/", then the last two.
  for (const std::size_t tail : {std::size_t{3}, std::size_t{2}}) {
    // Ensures that each rfind below finds a separator. A path with exactly this many pieces is
    // used whole.
    if (pieces < tail) {
      continue;
    }
    std::size_t start = lowered.size();
    for (std::size_t i = 0; i < tail - 1; ++i) {
      start = lowered.rfind('/', start - 1);
    }
    const std::string_view head = std::string_view(lowered).substr(0, start);
    const auto cut = head.rfind('/');
    const std::string suffix = cut == std::string_view::npos ? lowered : lowered.substr(cut + 1);
    if (const auto name = game_database_by_path(suffix)) {
      return std::string(*name);
    }
  }
  return std::nullopt;
}

// Needs positive evidence to say true. Custom entries are exempt, Epic entries are judged by their
// categories, and the rest by the kind in the Steam store facts. A missing app id, failed lookup
// or absent kind gives false, so lack of data costs a game nothing.
bool not_a_game_in_store(const InstalledGameEntry& entry) {
  if (entry.launcher == kLauncherCustom) {
    return false;
  }
  if (entry.launcher == kLauncherEpic) {
    return steam_store::epic_categories_kind(entry.categories) == records::InstalledGameKind::Other;
  }
  if (!entry.steam_app_id) {
    return false;
  }
  const auto facts = steam_store::steam_store_facts(*entry.steam_app_id);
  if (!facts || !facts->ok || !facts->kind) {
    return false;
  }
  return *facts->kind != "game" && *facts->kind != "demo" && *facts->kind != "mod";
}

}  // namespace

// Gives the form in which paths are compared: "C:/Games/./Foo/" becomes "c:\games\foo". Only ASCII
// letters are lowercased, and ".." stays as text instead of being resolved. A path made of
// separators alone ends up empty.
std::string normalize_match_path(std::string_view path) {
  std::string out;
  // A leading separator (or the two of a network path) is the root, kept.
  if (!path.empty() && is_separator(path.front())) {
    out = path.size() > 1 && is_separator(path[1]) ? "\\\\" : "\\";
  }
  bool first = true;
  for (const std::string_view piece : split_path(path)) {
    if (piece == "." && !first) {
      continue;
    }
    if (!first && !out.ends_with('\\')) {
      out.push_back('\\');
    }
    out.append(piece);
    first = false;
  }
  while (!out.empty() && out.back() == '\\') {
    out.pop_back();
  }
  return base::ascii_lower(out);
}

bool path_is_within(std::string_view path, std::string_view folder) {
  const std::string p = normalize_match_path(path);
  const std::string f = normalize_match_path(folder);
  // The separator test is needed because "c:\games\foo2\a.exe" starts with "c:\games\foo" but is
  // not inside it. Equality counts as inside, so a custom entry may name the executable itself.
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\');
}

// exe_name and title are expected in lowercase; the two optional names are lowercased here.
// Spaces, hyphens and underscores are removed only for the "crosshairx" test, so "Crosshair X"
// hits it, while the phrases with a space are searched in the unsqueezed text.
bool is_crosshair_overlay_tool(std::string_view exe_name, std::string_view title,
                               std::optional<std::string_view> entry_name,
                               std::optional<std::string_view> database_name) {
  std::vector<std::string> texts{std::string(exe_name), std::string(title)};
  for (const auto& extra : {entry_name, database_name}) {
    if (extra) {
      texts.push_back(base::ascii_lower(*extra));
    }
  }
  for (const std::string& text : texts) {
    std::string squeezed;
    std::ranges::copy_if(text, std::back_inserter(squeezed),
                         [](char c) { return c != ' ' && c != '-' && c != '_'; });
    if (squeezed.contains("crosshairx") || text.contains("crosshair overlay") ||
        text.contains("custom crosshair") || text.contains("hudsight")) {
      return true;
    }
  }
  return false;
}

GameScore score_game_candidate(const WindowObservation& obs,
                               std::span<const InstalledGameEntry> entries) {
  const std::string exe = base::ascii_lower(obs.exe_name);
  const std::string title = base::ascii_lower(obs.title);
  GameScore result;
  int score = 0;
  auto add = [&](std::string reason, int weight) {
    score += weight;
    result.reasons.push_back(std::move(reason));
  };

  const InstalledGameEntry* entry = match_entry(obs, exe, entries);
  std::optional<std::string_view> client_name;
  // This executable name contains the helper word "bootstrapper", so name and title together
  // identify the client. It then counts as known process and known title (48 + 35 = 83) and skips
  // the helper penalty, which would leave -7.
  if (exe == kPlutoniumExe && title.starts_with(kPlutoniumTitle)) {
    client_name = kPlutoniumName;
  }
  const bool known_process =
      contains_any(exe, kProcessNeedles) || has_cod_run(exe) || client_name.has_value();
  const bool known_title = client_name.has_value() || contains_any(title, kTitleNeedles);
  std::optional<std::string_view> alternate_name;
  if (!client_name && (exe.contains("rainbowsix") || title.contains("rainbow six"))) {
    alternate_name = "Rainbow Six Siege";
  }
  // Looked up even for a known process, because the result also serves as corroboration and
  // display name. Its points are added only when known_process has not already given 48.
  const std::optional<std::string> db_name = database_name(exe, obs.exe_path);

  // A custom entry reaches the limit of 50 by itself, even when minimized (80 - 30 = 50). A
  // library entry starts at 42 and needs further clues.
  if (entry != nullptr) {
    if (entry->launcher == kLauncherCustom) {
      score = 80;
      result.reasons.emplace_back("added by you");
    } else {
      score = 42;
      result.reasons.push_back(fmt::format("{} library match", entry->launcher));
    }
  }
  if (known_process) {
    add("known game process", 48);
  } else if (db_name) {
    add("matched game database", 48);
  }
  if (known_title) {
    add("known game title", 35);
  }
  if (obs.exe_path && contains_any(base::ascii_lower(*obs.exe_path), kStoreMarkers)) {
    add("installed game library path", 20);
  }
  if (obs.foreground) {
    add("foreground window", 15);
  }
  if (obs.fullscreen_sized) {
    add("fullscreen/borderless-sized", 12);
  }
  if (obs.minimized) {
    add("minimized", -30);
  }
  // Penalties are summed with the other clues and do not end the scoring. A custom entry in front
  // at full size has 80 + 15 + 12 = 107, and a helper word takes it to 17.
  if (!client_name &&
      (contains_any(exe, kHelperProcessNeedles) || contains_any(title, kHelperTitleNeedles))) {
    add("helper/non-game game window", -90);
  }
  if (contains_any(exe, kNonGameProcessNeedles) || contains_any(title, kNonGameTitleNeedles)) {
    add("known non-game app", -120);
  }
  const std::optional<std::string_view> entry_name =
      entry != nullptr ? std::optional<std::string_view>(entry->name) : std::nullopt;
  if (is_crosshair_overlay_tool(exe, title, entry_name, db_name)) {
    add("known non-game utility", -120);
  }
  if (entry != nullptr && not_a_game_in_store(*entry)) {
    add("not a game in its store listing", -120);
  }

  // A library entry under "\steamapps\common\" in front has 42 + 20 + 15 = 77, yet with no known
  // process, title, database hit or agreeing name it is cut to 49. A window with no entry got no
  // library points, so it needs no such proof.
  const bool corroborated = entry == nullptr || entry->launcher == kLauncherCustom ||
                            known_process || known_title || db_name.has_value() ||
                            entry_name_agrees(entry->name, obs.title, exe);
  if (!corroborated) {
    score = std::min(score, 49);
    result.reasons.emplace_back("library match needs active-window corroboration");
  }
  // The sum can fall below 0 or pass 100, so it is clamped before narrowing to 8 bits, where a
  // negative value would wrap. Testing the unclamped sum against 50 gives the same answer.
  result.confidence = static_cast<std::uint8_t>(std::clamp(score, 0, 100));
  result.recognized = corroborated && score >= 50;
  result.hidden = !result.recognized;

  // The entry's name goes before the database name, and that before the built-in ones. A window
  // that is not recognized keeps its own title, so a rejected match does not rename it.
  if (result.recognized && entry != nullptr) {
    result.name = entry->name;
  } else if (result.recognized && db_name) {
    result.name = *db_name;
  } else if (result.recognized && (client_name || alternate_name)) {
    result.name = std::string(client_name ? *client_name : *alternate_name);
  } else {
    result.name = obs.title;
  }

  // A known process in front with no entry (48 + 15) reads "foo.exe · active · 63% match". The
  // executable name keeps its original case here.
  std::vector<std::string> parts{obs.exe_name};
  if (entry != nullptr) {
    parts.push_back(entry->launcher);
  }
  if (obs.foreground) {
    parts.emplace_back("active");
  }
  if (result.recognized) {
    parts.push_back(fmt::format("{}% match", result.confidence));
  }
  result.detail = fmt::format("{}", fmt::join(parts, kSeparator));
  return result;
}

}  // namespace torvex::adapters::recording::game_detection
