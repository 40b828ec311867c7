/*
 * Answers with a path the interface can play: the clip's own file, a preview already on disk, or a
 * fresh download through a playback address. prepare_cloud_preview tries these in that order and
 * may call `done` before it returns or later from a callback; serving a preview can first start a
 * prune that spares it. The prune goes by file dates and sizes alone, so it needs no index beside
 * the folder. At start-up, leftovers of downloads go first and the prune follows.
 */
#include "app/src/commands/cloud/preview_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/app/app_handle.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/cloud/clip_download.h"
#include "app/src/commands/editor_project/project_files.h"
#include "platform/fs/fs.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;

std::int64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A regular file of some length: an earlier, whole download.
bool usable_preview(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The prune gets the file as its `keep` before the path is handed out, so the preview about to
// play is not removed by it.
void answer_preview(const fs::path& file, const Done<std::string>& done,
                    const PreviewOptions& options) {
  if (options.start_prune) options.start_prune(file);
  done(adapters::library::path_text_lossy(file));
}

}  // namespace

fs::path cloud_preview_dir() {
  return adapters::recording::default_clips_dir().parent_path() / "cloud-preview";
}

void prepare_cloud_preview(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, Done<std::string> done,
                           PreviewOptions options) {
  auto clip = adapters::library::clip_not_found_error(library.get(clip_id), clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  if (has_local_copy(*clip)) return done(*clip->local_path);

  fs::path dir = options.dir.empty() ? cloud_preview_dir() : options.dir;
  if (auto made = platform::fs::create_folders(dir); !made) {
    return done(std::unexpected("failed to create cloud preview dir: " + made.error().message));
  }
  // The record's id names the file, and only once it is a plain id.
  if (!editor_project::is_valid_clip_id(clip->id)) {
    return done(std::unexpected("invalid clip id for a preview: " + clip->id));
  }
  fs::path file = dir / (clip->id + ".mp4");
  if (usable_preview(file)) return answer_preview(file, done, options);

  fetch_playback_url(
      auth, library, clip->id,
      [file, done = std::move(done), options = std::move(options)](
          std::expected<records::PlaybackResponse, std::string> playback) mutable {
        if (!playback) return done(std::unexpected(std::move(playback.error())));
        // Copied out first, because `options` is moved into the callback within the same call that
        // takes the download options.
        DownloadOptions download = options.download;
        download_to_file(
            std::move(playback->playback_url), file, std::string(kPreviewDownloadLabel),
            [file, done = std::move(done),
             options = std::move(options)](std::expected<void, std::string> downloaded) {
              if (!downloaded) return done(std::unexpected(std::move(downloaded.error())));
              answer_preview(file, done, options);
            },
            std::move(download));
      });
}

void prune_cloud_preview_cache(const std::optional<fs::path>& keep, const PruneOptions& options) {
  const fs::path dir = options.dir.empty() ? cloud_preview_dir() : options.dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::int64_t now = unix_nanos(options.now.value_or(std::chrono::system_clock::now()));
  const std::int64_t max_age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPreviewMaxAge).count();

  struct Counted {
    fs::path path;
    std::int64_t written = 0;
    std::uint64_t length = 0;
  };
  std::vector<Counted> counted;
  // A listing error ends the walk quietly; files seen until then still go through the size pass.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Compared as a path, without asking the file system, so `keep` has to be spelled as folder
    // plus file name the way the walk yields it.
    if (keep && path == *keep) continue;
    struct stat st{};
    // Links are looked at, never followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t written =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A file exactly one day old still stays, and a date in the future counts as age 0.
    if (std::max<std::int64_t>(now - written, 0) > max_age) {
      std::error_code gone;
      fs::remove(path, gone);
      continue;
    }
    counted.push_back({path, written, static_cast<std::uint64_t>(st.st_size)});
  }

  std::uint64_t total = 0;
  for (const auto& c : counted) total += c.length;
  if (total <= kPreviewCacheCapBytes) return;
  std::stable_sort(counted.begin(), counted.end(),
                   [](const Counted& a, const Counted& b) { return a.written < b.written; });
  // Goes from the oldest on and stops at the cap: five files of 1 GiB lose one. A file that cannot
  // be removed keeps its share in `total`, so the next one goes instead.
  for (const auto& c : counted) {
    if (total <= kPreviewCacheCapBytes) break;
    std::error_code gone;
    if (fs::remove(c.path, gone)) total -= std::min(total, c.length);
  }
}

void start_cloud_preview_prune(const app::AppHandle& app, std::optional<fs::path> keep) {
  app.spawn_blocking([keep = std::move(keep)] { prune_cloud_preview_cache(keep); });
}

void start_cloud_download_upkeep(const app::AppHandle& app) {
  const fs::path clips = adapters::recording::default_clips_dir();
  // Runs on the calling thread, before the prune is handed to the pool.
  for (const fs::path& dir : {clips, clips / "thumbs", cloud_preview_dir()}) {
    remove_stale_downloads(dir);
  }
  start_cloud_preview_prune(app, std::nullopt);
}

}  // namespace torvex::commands::cloud
