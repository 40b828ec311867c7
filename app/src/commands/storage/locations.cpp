/*
 * Answers the location commands from two sources: the registry file, loaded afresh on each call,
 * and the clip library, which supplies counts and sizes. Adding, removing and choosing follow one
 * road: check the request, edit the loaded registry, save it, then build the full list from what
 * is now on disk. Removing and choosing also steer the recorder, after the save has succeeded, so
 * a failed save leaves it on its former folder. Folders are matched by normalized key throughout,
 * while the text the user chose is what gets stored and shown.
 */
#include "app/src/commands/storage/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/storage/path_key.h"
#include "app/src/commands/storage/registry.h"
#include "app/src/system/disk_space.h"
#include "core/src/base/saturating.h"
#include "core/src/base/text.h"
#include "core/src/base/uuid.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"

namespace torvex::commands::storage {
namespace {

constexpr std::string_view kLocationsTarget = "torvex_desktop_lib::commands::storage";

// `path` is the text shown and checked on disk; `key` is its normalized form, used only to match
// clips. The default location is a candidate too, although the registry does not list it.
struct Candidate {
  std::string id;
  std::string path;
  std::string key;
};

// Whether a clip could be saved here: a probe file is made, written,
// flushed and removed. A folder that only looks right (a read-only mount, a
// folder of /proc) would otherwise swallow every clip saved into it.
bool accepts_files(const std::filesystem::path& folder) {
  // The fresh UUID keeps the probe from replacing a file already in the folder.
  const auto probe = folder / (".torvexd-write-probe-" + base::uuid_v7().to_string());
  if (auto written = platform::fs::write_file_durably(probe, "probe"); !written) {
    // A failed write may still have left a partial file behind, so removal is tried here too,
    // without a check of its result.
    platform::fs::remove_file_quietly(probe);
    TORVEX_INFO(kLocationsTarget, "storage folder refused a probe file",
                log::display("path", probe.parent_path().string()),
                log::display("error", written.error().message));
    return false;
  }
  // The removal is checked as well: a folder that takes new files but won't let them go is
  // refused.
  if (::unlink(probe.c_str()) != 0) {
    TORVEX_INFO(kLocationsTarget, "storage folder kept its probe file",
                log::display("path", probe.string()),
                log::display("error", platform::fs::io_error_text(errno)));
    return false;
  }
  return true;
}

// A clip with no remote key is not one of these. Those that match are left out of the counts and
// the used bytes even when they have a local path.
bool is_share_artifact(const records::LibraryClip& clip) {
  return clip.remote_key && clip.remote_key->starts_with("shares/");
}

// The index of the candidate that holds `clip_key`: the longest key wins,
// the later one between equals; none when no candidate holds it.
std::optional<std::size_t> owning_candidate(const std::vector<Candidate>& candidates,
                                            std::string_view clip_key) {
  // With keys "/v/clips" and "/v/clips/pvp", the clip "/v/clips/pvp/a.mp4" lies in both and goes
  // to the second, so nested locations never count a clip twice. "/v/clips2/a.mp4" lies in
  // neither, as a key must end at a "/". The root "/" has an empty key: it holds any absolute path
  // but loses to every longer match.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!key_within(clip_key, candidates[i].key)) continue;
    if (!best || candidates[i].key.size() >= candidates[*best].key.size()) best = i;
  }
  return best;
}

}  // namespace

// A text without a last component (a root, a bare drive such as "E:\\")
// labels itself. Both separators count, as on Windows.
std::string location_label(std::string_view trimmed) {
  // "D:\Clips\" loses its last separator, is cut after "D:" and gives "Clips". "E:\" shrinks to
  // "E:" with nothing to cut, so the drive test returns the whole text. "/" shrinks to nothing and
  // also returns itself.
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const auto cut = rest.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // Only a text that is nothing but the drive counts: "/mnt/E:" has a separator before its last
  // part and is labelled "E:".
  const bool drive = cut == std::string_view::npos && last.size() == 2 && last[1] == ':';
  if (last.empty() || last == "." || last == ".." || drive) return std::string(trimmed);
  return std::string(last);
}

std::expected<LocationList, std::string> build_storage_location_list(
    library::LibraryState& library) {
  const auto registry = load_storage_registry();
  // This is the effective id, so a stored id that is no longer registered marks the default as
  // active.
  const auto active = active_location_id(registry);

  std::vector<Candidate> candidates;
  const auto default_dir =
      adapters::library::path_text_lossy(adapters::recording::default_clips_dir());
  // The default goes in first, which fixes its place in the answer. It also means a registered
  // folder with the same key, coming later, would win its clips.
  candidates.push_back(
      {std::string(kDefaultLocationId), default_dir, normalize_path_key(default_dir)});
  for (const auto& location : registry.locations) {
    candidates.push_back({location.id, location.path, normalize_path_key(location.path)});
  }

  auto clips = library.library->list();
  // An unreadable clip list fails the whole answer rather than showing locations with zero clips.
  if (!clips) return std::unexpected(clips.error().message());
  // `counts` and `used` run parallel to `candidates`: index i means the same location in all
  // three, so the candidates must not be reordered from here on.
  std::vector<std::uint32_t> counts(candidates.size(), 0);
  std::vector<std::uint64_t> used(candidates.size(), 0);
  for (const auto& clip : *clips) {
    if (is_share_artifact(clip) || !clip.local_path) continue;
    // A clip outside all the candidates, such as one in a folder since removed from the registry,
    // is counted nowhere.
    if (auto owner = owning_candidate(candidates, normalize_path_key(*clip.local_path))) {
      counts[*owner] = base::sat_add(counts[*owner], std::uint32_t{1});
      used[*owner] = base::sat_add(used[*owner], clip.size_bytes);
    }
  }

  LocationList out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    records::StorageLocation location;
    location.id = c.id;
    location.path = c.path;
    location.is_default = c.id == kDefaultLocationId;
    location.is_active = c.id == active;
    // The default is listed as available without a look at the disk; the others need their folder,
    // or the root of its volume, to be present.
    location.available = location.is_default || path_or_ancestor_exists(c.path);
    if (location.available) {
      // When the space can't be read, the location stays available and its byte fields keep the
      // record's initial values.
      if (auto space = system::disk_free_space(c.path)) {
        location.free_bytes = space->free_bytes;
        location.total_bytes = space->total_bytes;
      }
    }
    if (location.is_default) {
      location.label = "App data folder";
    } else {
      const auto it = std::find_if(registry.locations.begin(), registry.locations.end(),
                                   [&](const auto& r) { return r.id == c.id; });
      location.label = it != registry.locations.end() ? it->label : c.path;
    }
    location.clip_count = counts[i];
    location.used_bytes = used[i];
    out.push_back(std::move(location));
  }
  return out;
}

std::expected<LocationList, std::string> register_storage_location(library::LibraryState& library,
                                                                   std::string_view chosen) {
  const std::string trimmed(base::trim_whitespace(chosen));
  if (trimmed.empty()) return std::unexpected(std::string("Pick a folder to add."));
  const std::filesystem::path folder(trimmed);
  // The folder is made before the other checks because the probe file needs a real folder to go
  // into.
  if (!platform::fs::create_folders(folder)) {
    return std::unexpected(std::string("That folder can't be created or written to."));
  }
  if (!is_folder(folder)) return std::unexpected(std::string("That path isn't a folder."));
  if (!accepts_files(folder)) {
    return std::unexpected(std::string("That folder can't be created or written to."));
  }
  // Only equal keys are refused, so "/v/clips/" is a duplicate of "/v/clips", while "/v/clips/pvp"
  // may be added beside it.
  const auto key = normalize_path_key(trimmed);
  if (key == path_key_of(adapters::recording::default_clips_dir())) {
    return std::unexpected(std::string("That's already the default location."));
  }
  auto registry = load_storage_registry();
  for (const auto& location : registry.locations) {
    if (normalize_path_key(location.path) == key) {
      return std::unexpected(std::string("That folder is already a storage location."));
    }
  }
  // The "loc-" prefix keeps a new id from ever equalling the default's.
  registry.locations.push_back(
      {"loc-" + base::uuid_v7().to_string(), trimmed, location_label(trimmed)});
  if (auto saved = save_storage_registry(registry); !saved) return std::unexpected(saved.error());
  return build_storage_location_list(library);
}

std::expected<LocationList, std::string> unregister_storage_location(library::LibraryState& library,
                                                                     std::string_view id) {
  if (id == kDefaultLocationId) {
    return std::unexpected(std::string("The default location can't be removed."));
  }
  auto registry = load_storage_registry();
  const auto removed = std::erase_if(registry.locations, [&](const auto& l) { return l.id == id; });
  if (removed == 0) return std::unexpected(std::string("That location no longer exists."));
  // Reset before the save, so one write both drops the location and moves the active id off it.
  if (registry.active_id == id) registry.active_id = std::string(kDefaultLocationId);
  if (auto saved = save_storage_registry(registry); !saved) return std::unexpected(saved.error());
  apply_active_location(registry);
  return build_storage_location_list(library);
}

std::expected<LocationList, std::string> set_active_storage_location(library::LibraryState& library,
                                                                     std::string_view id) {
  auto registry = load_storage_registry();
  // The default has no registry entry to look up, so it skips both checks.
  if (id != kDefaultLocationId) {
    const auto it = std::find_if(registry.locations.begin(), registry.locations.end(),
                                 [&](const auto& l) { return l.id == id; });
    if (it == registry.locations.end()) {
      return std::unexpected(std::string("That location no longer exists."));
    }
    if (!path_or_ancestor_exists(it->path)) {
      return std::unexpected(std::string("That location is offline right now."));
    }
  }
  registry.active_id = std::string(id);
  if (auto saved = save_storage_registry(registry); !saved) return std::unexpected(saved.error());
  apply_active_location(registry);
  return build_storage_location_list(library);
}

}  // namespace torvex::commands::storage
