/*
 * Turns a rendered clip into a stored share link. A request takes the clip's in-flight guard,
 * reuses a link that is still live or withdraws an expired one, writes the render to a temporary
 * file, uploads it, asks the service for a share and saves the link in the library. A second
 * request for the same clip polls instead, and ends with the first one's link, with its own turn
 * at the upload or with an error. Steps with completions are awaited one after another, so the
 * thread that runs a share is blocked until it ends.
 */
#include "app/src/commands/cloud/share_link.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/src/app/context.h"
#include "app/src/auth/request.h"
#include "app/src/commands/cloud/in_flight_guard.h"
#include "app/src/commands/cloud/temp_files.h"
#include "app/src/commands/cloud/unshare.h"
#include "app/src/records/cloud_clips_rules.h"
#include "app/src/records/rfc3339.h"
#include "core/src/base/text.h"
#include "core/src/json/utf8.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;
using records::LibraryClip;
using Outcome = std::expected<LibraryClip, std::string>;

// 240 polls 250 ms apart, so a waiting request gives up after about 60 seconds, plus the time the
// polls take.
constexpr int kJoinAttempts = 240;
constexpr auto kJoinPause = std::chrono::milliseconds(250);

// Adds the fraction to the whole seconds: 10 s and 500000000 ns become 10.5 s after the epoch, so
// an expiry is compared without being rounded down.
platform::clock::SystemTime to_system(const json::TimeTuple& t) {
  return platform::clock::SystemTime(std::chrono::seconds(t.unix_seconds()) +
                                     std::chrono::nanoseconds(t.nanosecond));
}

// A share token lets anyone watch the clip: logs keep only a hint of it.
std::string redact(std::string_view secret) {
  return std::string(secret.substr(0, std::min<std::size_t>(4, secret.size()))) + "…";
}

// The length of the link's last segment (the encoded token).
std::size_t url_token_length(std::string_view url) {
  // For "a/b/token" the last slash is at 3 and the size is 9, so 9 - 3 - 1 = 5. Text without a
  // slash counts as token in full, so none of it is logged as the plain prefix.
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url.size() : url.size() - slash - 1;
}

Outcome read_clip(adapters::library::ClipLibrary& library, std::string_view clip_id) {
  auto found = library.get(clip_id);
  if (!found) return std::unexpected(found.error().display());
  if (!*found) return std::unexpected("clip not found: " + std::string(clip_id));
  return std::move(**found);
}

void remove_render(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The whole body into a new file; the system's text on failure.
std::expected<void, std::string> write_render(const fs::path& file,
                                              const std::vector<std::uint8_t>& bytes) {
  // The x mode makes fopen fail when the file exists, so an existing file isn't overwritten.
  std::FILE* out = std::fopen(file.c_str(), "wbx");
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // errno is read before fclose, which may change it.
  int code = ok ? 0 : errno;
  // Buffered bytes may be written only here, so a full disk can show up as a failed close after a
  // good fwrite. An earlier write error keeps its own code.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    code = errno;
  }
  // A failure that left errno at 0 is reported as EIO, since code 0 would read as success.
  if (!ok)
    return std::unexpected(std::error_code(code ? code : EIO, std::generic_category()).message());
  return {};
}

// Carries the service's id of the uploaded clip. The share is requested under that id, while the
// library keeps using the local one.
struct Committed {
  std::string remote_clip_id;
};

// Steps from the probe to the verified completion.
std::expected<Committed, std::string> upload_render(auth::AuthState& auth, const LibraryClip& clip,
                                                    const fs::path& file, std::uint64_t size_bytes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps,
                                                    const ShareOptions& options) {
  records::RenderedShare render{size_bytes, std::nullopt, width, height, fps};
  auto probed = await_answer<adapters::recording::muxer::Mp4VideoSummary>(
      [&](auto done) { inspect_upload_video_metadata(file, options.blocking, std::move(done)); });
  // Only the duration is taken; a file that does not probe keeps the clip's.
  if (probed) render.duration_seconds = probed->duration_seconds;
  auto request = records::share_upload_request(clip, render);
  if (!request) return std::unexpected(std::move(request.error()));

  auto intent = await_answer<records::UploadIntentResponse>(
      [&](auto done) { create_upload_intent(auth, *request, std::move(done)); });
  if (!intent) return std::unexpected("share upload intent request failed: " + intent.error());
  std::string header_names;
  for (auto name : collect_name_refs(intent->required_headers)) {
    if (!header_names.empty()) header_names += ",";
    header_names += name;
  }
  TORVEX_INFO(kCloudLogTarget, "created share upload intent", log::display("clip_id", clip.id),
              log::display("upload_id", intent->upload_id.to_string()),
              log::display("backend", intent->backend == records::StorageBackend::B2 ? "b2" : "r2"),
              log::display("bucket", intent->bucket), log::display("key", intent->key),
              log::display("upload_url_host", http::url_host_for_log(intent->upload_url)),
              log::display("upload_url_path", http::url_path_for_log(intent->upload_url)),
              log::display("required_headers", "[" + header_names + "]"),
              log::display("max_bytes", intent->max_bytes),
              log::display("max_duration_ms", intent->max_duration_ms
                                                  ? std::to_string(*intent->max_duration_ms)
                                                  : std::string("none")));

  // A share is always sent, even when the service says it has the bytes.
  auto sent = await_answer<void>([&](auto done) {
    direct_upload_put(file, *intent, size_bytes, {}, std::move(done), options.direct);
  });
  if (!sent) {
    // The callback writes to a local promise, so this must wait until the intent is closed;
    // returning earlier would leave the callback with a dangling reference.
    std::promise<void> closed;
    close_failed_upload_intent(auth, *intent, "share direct upload failed",
                               [&] { closed.set_value(); });
    closed.get_future().wait();
    return std::unexpected(fmt::format("direct share upload failed for upload {} key {}: {}",
                                       intent->upload_id.to_string(), intent->key, sent.error()));
  }
  TORVEX_INFO(kCloudLogTarget, "finished direct share upload", log::display("clip_id", clip.id),
              log::display("upload_id", intent->upload_id.to_string()),
              log::display("key", intent->key), log::display("size_bytes", size_bytes));

  // Sending the bytes is not enough: the service is told, and its answer must then pass
  // committed_clip. A request that succeeds can still carry a failed verification, hence two
  // checks with separate errors.
  auto completed = await_answer<records::CompleteUploadResponse>(
      [&](auto done) { complete_upload(auth, intent->upload_id, std::move(done)); });
  if (!completed) {
    return std::unexpected(fmt::format("share upload complete request failed for upload {}: {}",
                                       intent->upload_id.to_string(), completed.error()));
  }
  auto committed = records::committed_clip(*completed, records::UploadPurpose::Share);
  if (!committed) {
    TORVEX_ERROR(kCloudLogTarget, "share upload verification failed",
                 log::display("clip_id", clip.id),
                 log::display("upload_id", intent->upload_id.to_string()),
                 log::display("status", records::upload_status_name(completed->status)),
                 log::display("reason", committed.error()));
    return std::unexpected(std::move(committed.error()));
  }
  std::string remote = committed->id.to_string();
  TORVEX_INFO(
      kCloudLogTarget, "share upload verified and committed", log::display("clip_id", clip.id),
      log::display("upload_id", intent->upload_id.to_string()),
      log::display("remote_clip_id", remote), log::display("storage_key", committed->storage_key));
  return Committed{std::move(remote)};
}

bool is_render_name(std::string_view name) {
  constexpr std::string_view kMp4 = ".mp4";
  // The suffix is checked before it is cut off, as remove_suffix on a shorter name would be
  // undefined. "abc-17.mp4" leaves "abc-17" for the stem rule.
  if (!name.ends_with(kMp4)) return false;
  name.remove_suffix(kMp4.size());
  return is_clip_temp_stem(name);
}

}  // namespace

// A link without a stored expiry counts as live at any time. With one, the comparison is strict:
// at the expiry instant itself the link is already over.
bool has_live_share(const LibraryClip& clip, platform::clock::SystemTime now) {
  if (!clip.share_url) return false;
  return !clip.share_expires_at || now < to_system(*clip.share_expires_at);
}

// A null, blank or non-UTF-8 value falls back to the built-in base; a usable one is returned
// trimmed, so " x " gives "x".
std::string share_web_base(const char* value, std::string_view built_in) {
  if (value) {
    std::string_view text = base::trim_whitespace(value);
    if (!text.empty() && json::is_valid_utf8(text)) return std::string(text);
  }
  return std::string(built_in);
}

std::string share_page_url(std::string_view token) {
  return records::share_link(
      share_web_base(std::getenv(std::string(kWebUrlVariable).c_str()), app::built_in_web_base()),
      token);
}

// The views point into the given pairs, so the result is valid only while that vector lives
// unchanged.
std::vector<std::string_view> collect_name_refs(const std::vector<records::RequiredHeader>& pairs) {
  std::vector<std::string_view> names;
  names.reserve(pairs.size());
  for (const auto& [name, value] : pairs) names.emplace_back(name);
  return names;
}

std::expected<fs::path, std::string> share_render_dir() {
  auto temp = platform::known_folders::temp_dir();
  if (!temp) return std::unexpected(std::move(temp.error()));
  return *temp / kShareRenderFolder;
}

// The rule sees just the name and can't tell a render in use from a leftover, so this belongs
// before the first share of a run.
std::size_t remove_stale_share_renders(const fs::path& dir) {
  const std::size_t removed = remove_matching_files(dir, is_render_name);
  if (removed > 0) {
    TORVEX_INFO(kCloudLogTarget, "removed share renders left by an earlier run",
                log::display("count", removed));
  }
  return removed;
}

namespace {

// A request and what it needs across its polls while another request for
// the same clip shares it.
struct ShareJob {
  // Held by reference: the caller must keep both alive until done has been called, which can be
  // long after share_clip_from_bytes returned.
  auth::AuthState& auth;
  adapters::library::ClipLibrary& library;
  std::string clip_id;
  // Moved out by share_with_guard, so a job can go through it once. The polls keep to this,
  // because its result is the final answer.
  std::vector<std::uint8_t> bytes;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  ShareOptions options;
  std::shared_ptr<platform::clock::Clock> clock;
  Done<LibraryClip> done;
  platform::clock::RealSleeper real_sleeper;
  // Lives in the job because, with a pause, each poll is started by a new call of wait_for_share;
  // a local counter would restart the limit.
  int attempts = 0;
};

Outcome share_with_guard(ShareJob& job, ShareInFlightGuard guard);

// One poll of a waiting request: its answer, or none to keep waiting.
std::optional<Outcome> poll_joined_share(ShareJob& job) {
  // The library is looked at first: a live link there ends the wait without an upload. If there is
  // none and the guard is free, the earlier request has ended, and this one takes over with its
  // own bytes.
  auto current = job.library.get(job.clip_id);
  if (!current) return std::unexpected(current.error().display());
  if (*current && has_live_share(**current, job.clock->now_system())) return std::move(**current);
  // If the first request finishes between the two looks, share_with_guard reads the clip again
  // under the guard and finds the new link.
  auto again = ShareInFlightGuard::acquire(job.clip_id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::nullopt;
  return share_with_guard(job, std::move(**again));
}

// The polls of a request that found the clip's share in flight. With a
// pause, each wait is a timer's and the thread goes back to its pool.
void wait_for_share(const std::shared_ptr<ShareJob>& job) {
  while (job->attempts < kJoinAttempts) {
    ++job->attempts;
    // A pause takes precedence over the sleeper. The lambda's copy of the shared pointer keeps the
    // job alive between polls, and the loop is left at once because the lambda starts the next
    // round.
    if (job->options.pause) {
      job->options.pause(kJoinPause, [job] {
        if (auto answer = poll_joined_share(*job)) return job->done(std::move(*answer));
        wait_for_share(job);
      });
      return;
    }
    platform::clock::Sleeper& sleeper =
        job->options.sleeper ? *job->options.sleeper : job->real_sleeper;
    sleeper.sleep_for(kJoinPause);
    if (auto answer = poll_joined_share(*job)) return job->done(std::move(*answer));
  }
  job->done(std::unexpected(std::string(kShareBusyText)));
}

}  // namespace

void share_clip_from_bytes(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, std::vector<std::uint8_t> bytes,
                           std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           ShareOptions options, Done<LibraryClip> done) {
  if (bytes.empty())
    return done(std::unexpected(std::string("share_clip_from_bytes: empty render payload")));
  // Must come before the options are moved into the job below.
  auto clock = options.clock ? options.clock : platform::clock::default_clock();
  auto job = std::make_shared<ShareJob>(ShareJob{auth,
                                                 library,
                                                 std::string(clip_id),
                                                 std::move(bytes),
                                                 width,
                                                 height,
                                                 fps,
                                                 std::move(options),
                                                 std::move(clock),
                                                 std::move(done),
                                                 {},
                                                 0});
  // Three results: an error ends the request, a guard runs the share right here, and an empty one
  // means another request holds the clip.
  auto guard = ShareInFlightGuard::acquire(clip_id);
  if (!guard) return job->done(std::unexpected(std::move(guard.error())));
  if (*guard) return job->done(share_with_guard(*job, std::move(**guard)));
  TORVEX_INFO(kCloudLogTarget, "share request joined an existing in-flight share upload",
              log::display("clip_id", clip_id));
  wait_for_share(job);
}

// Blocking form of the call above: it returns when the completion has run, so the references in
// the lambda stay valid.
Outcome share_clip_from_bytes(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                              std::string_view clip_id, std::vector<std::uint8_t> bytes,
                              std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              const ShareOptions& options) {
  return await_answer<LibraryClip>([&](auto done) {
    share_clip_from_bytes(auth, library, clip_id, std::move(bytes), width, height, fps, options,
                          std::move(done));
  });
}

namespace {

// From reading the clip to the stored link; `guard` is held until it ends.
Outcome share_with_guard(ShareJob& job, ShareInFlightGuard guard) {
  // Released at return, after a new link was stored, so a waiting request that gets the guard next
  // sees that link. The job's done runs only after the release.
  [[maybe_unused]] ShareInFlightGuard held = std::move(guard);
  auth::AuthState& auth = job.auth;
  adapters::library::ClipLibrary& library = job.library;
  const std::string& clip_id = job.clip_id;
  const auto& clock = job.clock;
  const ShareOptions& options = job.options;
  const std::uint32_t width = job.width;
  const std::uint32_t height = job.height;
  const std::uint32_t fps = job.fps;
  // Taken out of the job, which outlives this step, so that the swap below really frees the
  // memory.
  std::vector<std::uint8_t> bytes = std::move(job.bytes);

  auto clip = read_clip(library, clip_id);
  if (!clip) return clip;
  if (has_live_share(*clip, clock->now_system())) return clip;
  // has_live_share was false, so a link found here has an expiry that has passed.
  if (clip->share_url) {
    TORVEX_INFO(kCloudLogTarget,
                "stored share link is missing expiry metadata or expired; refreshing before reuse",
                log::display("clip_id", clip_id),
                log::display("share_expires_at",
                             clip->share_expires_at
                                 ? records::format_timestamp_text(*clip->share_expires_at)
                                 : std::string("none")));
    auto withdrawn = await_answer<LibraryClip>(
        [&](auto done) { unshare_clip(auth, library, clip_id, std::move(done)); });
    if (!withdrawn) {
      // A remote failure doesn't stop the new share; the old link is then only cleared from the
      // library.
      TORVEX_WARN(kCloudLogTarget,
                  "failed to delete stale remote share; clearing local share metadata and "
                  "continuing",
                  log::display("clip_id", clip_id), log::display("error", withdrawn.error()));
      (void)library.set_share(clip_id, std::nullopt, std::nullopt);
    }
    // The copy read above still has the old link, so the clip is read again.
    clip = read_clip(library, clip_id);
    if (!clip) return clip;
  }

  // The id names the render file.
  if (!editor_project::is_valid_clip_id(clip->id)) {
    return std::unexpected("invalid clip id for a share: " + clip->id);
  }
  auto dir = options.render_dir.empty() ? share_render_dir()
                                        : std::expected<fs::path, std::string>(options.render_dir);
  std::error_code ec;
  if (dir) fs::create_directories(*dir, ec);
  if (!dir || ec) {
    return std::unexpected("failed to create share render temp dir: " +
                           (dir ? ec.message() : dir.error()));
  }
  // The time in nanoseconds keeps renders of one clip apart: id "abc" at 17 gives "abc-17.mp4".
  fs::path file = *dir / fmt::format("{}-{}.mp4", clip->id, now_nanos());
  // Taken now, since the vector is emptied before the size is used.
  const std::uint64_t size = bytes.size();
  auto written = write_render(file, bytes);
  // The render is on disk (or failed): the body's memory goes now, not after the upload.
  std::vector<std::uint8_t>().swap(bytes);
  if (!written) {
    // Renders are large: a failed write leaves nothing behind.
    remove_render(file);
    return std::unexpected("failed to write rendered share file: " + written.error());
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    remove_render(file);
    return std::unexpected(std::string("rendered share is too large"));
  }
  TORVEX_INFO(kCloudLogTarget, "uploading WebCodecs-rendered share clip",
              log::display("clip_id", clip->id), log::display("size_bytes", size),
              log::display("width", width), log::display("height", height),
              log::display("fps", fps));
  return upload_share_clip(auth, library, *clip, file, size, width, height, fps, true, options);
}

}  // namespace

Outcome upload_share_clip(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                          const LibraryClip& clip, const fs::path& file, std::uint64_t size_bytes,
                          std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          bool delete_after, const ShareOptions& options) {
  auto committed = upload_render(auth, clip, file, size_bytes, width, height, fps, options);
  // Comes before the check so that a failed upload removes the file too; the steps after it need
  // only the remote id. With delete_after false the file is left in place.
  if (delete_after) remove_render(file);
  if (!committed) return std::unexpected("share upload failed: " + committed.error());

  const std::string& remote = committed->remote_clip_id;
  auto share = await_answer<records::ShareResponse>([&](auto done) {
    auth::send_authorized<records::ShareResponse>(
        auth, auth::AuthorizedRequest{"POST", "/v1/clips/" + remote + "/shares", std::nullopt},
        [done = std::move(done)](std::expected<records::ShareResponse, auth::RequestError> answer) {
          if (!answer) return done(std::unexpected(std::move(answer.error().message)));
          done(std::move(*answer));
        });
  });
  if (!share) {
    return std::unexpected(
        fmt::format("share create failed for remote clip {}: {}", remote, share.error()));
  }
  std::string url = share_page_url(share->token);
  // No expiry from the service is stored as none, which has_live_share reads as live without end.
  std::optional<json::TimeTuple> expires;
  if (share->expires_at) expires = share->expires_at->time;
  // The link is logged as its part up to the last slash plus a hint: "a/b/secret" becomes
  // "a/b/secr…".
  TORVEX_INFO(kCloudLogTarget, "created share link", log::display("clip_id", clip.id),
              log::display("remote_clip_id", remote),
              log::display("share_id", share->id.to_string()),
              log::display("share_token", redact(share->token)),
              log::display("share_url", url.substr(0, url.size() - url_token_length(url)) +
                                            redact(url.substr(url.size() - url_token_length(url)))),
              log::display("expires_at", expires ? records::format_timestamp_text(*expires)
                                                 : std::string("none")));
  // The last step, under the local id: an error before it leaves no new link in the library, and
  // waiting requests can find the link from here on.
  auto stored = library.set_share(clip.id, url, expires);
  if (!stored) {
    return std::unexpected("failed to persist share URL locally: " + stored.error().display());
  }
  return std::move(*stored);
}

}  // namespace torvex::commands::cloud
