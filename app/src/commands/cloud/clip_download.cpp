/*
 * Fetches a clip's file from the cloud into a folder and records its path in the catalog, for one
 * clip or for a queue of them. A single download runs as a chain of callbacks: catalog lookup,
 * playback address, folder creation, transfer, catalog update; an error at one of these steps ends
 * the chain through `done`. The queue is built on the single download and starts the next clip
 * from the previous one's answer. The auth state and the library are held by reference all the
 * way, so both must outlive the last callback.
 */
#include "app/src/commands/cloud/clip_download.h"

#include <memory>
#include <system_error>
#include <utility>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/editor_project/project_files.h"
#include "core/src/json/utf8.h"
#include "platform/fs/fs.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;

// Counted in bytes of the stem, which equals characters of the title, as each character adds
// exactly one byte.
constexpr std::size_t kStemLength = 80;

bool stem_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

void run_on(const BlockingSpawn& blocking, std::function<void()> task) {
  if (blocking) {
    blocking(std::move(task));
  } else {
    task();
  }
}

}  // namespace

// The title "Été 1!" gives "_t_ 1_": É and é take two bytes each but become one "_" each, and so
// does "!".
std::string safe_file_stem(std::string_view title) {
  std::string stem;
  const char* p = title.data();
  const char* end = p + title.size();
  while (p < end && stem.size() < kStemLength) {
    // One "_" per character; a byte that starts no valid sequence counts as one.
    const std::size_t n = json::utf8_sequence_length(p, end);
    stem += n == 1 && stem_char(*p) ? *p : '_';
    // An invalid byte has length 0; stepping by 1 keeps the loop from standing still on it.
    p += n == 0 ? 1 : n;
  }
  // Trimming follows the cut, so leading spaces use up part of the 80. For "  a b " the first kept
  // index is 2 and the last 4, which leaves the three characters "a b".
  const auto first = stem.find_first_not_of(' ');
  if (first == std::string::npos) return "clip";
  return stem.substr(first, stem.find_last_not_of(' ') - first + 1);
}

bool has_local_copy(const records::LibraryClip& clip) {
  if (!clip.local_path) return false;
  // With the error code, a path that can't be examined counts as no local copy instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(fs::path(*clip.local_path), ec);
}

void download_cloud_clip_to_library(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                                    std::string_view clip_id, Done<records::LibraryClip> done,
                                    ClipDownloadOptions options) {
  auto clip = adapters::library::clip_not_found_error(library.get(clip_id), clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  if (has_local_copy(*clip)) return done(std::move(*clip));
  // The id names the file.
  if (!editor_project::is_valid_clip_id(clip->id)) {
    return done(std::unexpected("invalid clip id for a download: " + clip->id));
  }
  std::string id = clip->id;
  std::string stem = safe_file_stem(clip->title);
  fetch_playback_url(
      auth, library, id,
      [&library, id, stem, done = std::move(done), options = std::move(options)](
          std::expected<records::PlaybackResponse, std::string> playback) mutable {
        if (!playback) return done(std::unexpected(std::move(playback.error())));
        // Copied out first, because the task built below takes `options` away with it.
        BlockingSpawn blocking = options.download.blocking;
        run_on(blocking, [&library, id, stem, done = std::move(done), options = std::move(options),
                          url = std::move(playback->playback_url)]() mutable {
          fs::path dir = options.clips_dir.empty() ? adapters::recording::default_clips_dir()
                                                   : options.clips_dir;
          if (auto made = platform::fs::create_folders(dir); !made) {
            return done(std::unexpected(std::move(made.error().message)));
          }
          // The id keeps clips of the same title apart: "My clip!" with the id "abc" becomes "My
          // clip_-abc.mp4".
          fs::path destination = dir / (stem + "-" + id + ".mp4");
          // Taken now, since `destination` is moved into the transfer and the catalog needs the
          // path afterwards.
          std::string text = adapters::library::path_text_lossy(destination);
          download_to_file(
              std::move(url), std::move(destination), std::string(kClipDownloadLabel),
              [&library, id, text = std::move(text),
               done = std::move(done)](std::expected<void, std::string> downloaded) {
                // The catalog is written only after the transfer succeeded, so a failed one leaves
                // the clip's record as it was.
                if (!downloaded) return done(std::unexpected(std::move(downloaded.error())));
                auto recorded = library.set_local_path(id, text);
                if (!recorded) return done(std::unexpected(recorded.error().display()));
                done(std::move(*recorded));
              },
              std::move(options.download));
        });
      });
}

namespace {

// One download at a time: each answer starts the next.
struct Migration : std::enable_shared_from_this<Migration> {
  Migration(auth::AuthState& auth, adapters::library::ClipLibrary& library)
      : auth(auth), library(library) {}

  auth::AuthState& auth;
  adapters::library::ClipLibrary& library;
  std::vector<std::string> ids;
  std::size_t next = 0;
  std::vector<records::LibraryClip> downloaded;
  Done<std::vector<records::LibraryClip>> done;
  ClipDownloadOptions options;

  // Starts the download at `next`, or answers with the collected clips once the queue is used up.
  // The callback holds a shared pointer to this object, which keeps the queue alive between
  // downloads. A failure drops the collected list from the answer, but clips already downloaded
  // stay recorded in the catalog.
  void step() {
    if (next == ids.size()) return done(std::move(downloaded));
    // `next` moves on before the call, because a clip that has its file by now answers in place
    // and enters step() again. `options` is copied each time, as later clips need it too.
    download_cloud_clip_to_library(
        auth, library, ids[next++],
        [self = shared_from_this()](std::expected<records::LibraryClip, std::string> one) {
          if (!one) return self->done(std::unexpected(std::move(one.error())));
          self->downloaded.push_back(std::move(*one));
          self->step();
        },
        options);
  }
};

}  // namespace

void migrate_synced_to_local(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                             Done<std::vector<records::LibraryClip>> done,
                             ClipDownloadOptions options) {
  auto clips = library.list();
  if (!clips) return done(std::unexpected(clips.error().display()));
  auto migration = std::make_shared<Migration>(auth, library);
  for (const auto& clip : *clips) {
    // An empty remote id is treated like an absent one: there is nothing to fetch by.
    const bool remote = clip.remote_clip_id && !clip.remote_clip_id->empty();
    if (clip.cloud_state == records::CloudState::Synced && remote && !has_local_copy(clip)) {
      migration->ids.push_back(clip.id);
    }
  }
  // Both fields must be set before the first step, which may answer at once: an empty queue gives
  // an empty list, not an error.
  migration->done = std::move(done);
  migration->options = std::move(options);
  migration->step();
}

}  // namespace torvex::commands::cloud
