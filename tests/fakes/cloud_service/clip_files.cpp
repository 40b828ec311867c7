/*
 * Answers two GET routes from a table of test clips held in memory. The playback route hands out a
 * file address carrying the clip's signature, and the file route serves the body when the query
 * repeats that signature. put fills the table, and one mutex guards it.
 */
#include "tests/fakes/cloud_service/clip_files.h"

#include <chrono>

#include <fmt/format.h>

#include "app/src/records/cloud_clips.h"
#include "core/src/json/codec.h"
#include "core/src/json/uuid_text.h"

namespace torvex::fakes {

namespace {

constexpr std::string_view kClips = "/v1/clips/";
constexpr std::string_view kPlayback = "/playback";
constexpr std::string_view kFiles = "/__files/";

Answer plain(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

json::TimeTuple an_hour_ahead() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return json::TimeTuple::from_unix_millis(now + 3'600'000);
}

}  // namespace

// Putting an id again replaces its file and draws a new signature from the counter, so an address
// handed out earlier then answers 403.
void ClipFileHost::put(std::string_view remote_clip_id, ClipFile file) {
  std::lock_guard lock(mutex_);
  files_[std::string(remote_clip_id)] =
      Entry{std::move(file), fmt::format("clip{:08x}", ++signatures_)};
}

std::string ClipFileHost::path_of(std::string_view remote_clip_id) {
  return std::string(kFiles) + std::string(remote_clip_id) + ".mp4";
}

std::optional<Answer> ClipFileHost::route(const FakeRequest& r, FakeServer& server,
                                          const Account& account) {
  if (r.method != "GET") return std::nullopt;
  std::string_view path = r.path;
  if (path.starts_with(kFiles) && path.ends_with(".mp4")) {
    // The 4 is the length of ".mp4": "/__files/abc.mp4" gives "abc".
    std::string_view remote = path.substr(kFiles.size(), path.size() - kFiles.size() - 4);
    std::lock_guard lock(mutex_);
    auto found = files_.find(remote);
    if (found == files_.end()) return plain(404, "no such file");
    if (r.query != "sig=" + found->second.signature) return plain(403, "signature does not match");
    Answer a;
    a.headers = {{"Content-Type", "video/mp4"}};
    a.body = found->second.file.body;
    a.generated = found->second.file.generated;
    a.framing = found->second.file.framing;
    return a;
  }
  if (!path.starts_with(kClips) || !path.ends_with(kPlayback)) return std::nullopt;
  std::string_view remote =
      path.substr(kClips.size(), path.size() - kClips.size() - kPlayback.size());
  std::unique_lock lock(mutex_);
  auto found = files_.find(remote);
  // No file under this id is nullopt and not 404, so that the caller can try its later routes for
  // the same path.
  if (found == files_.end()) return std::nullopt;
  const ClipFile& file = found->second.file;
  records::PlaybackResponse playback;
  auto id = json::parse_uuid_text(remote);
  if (id) playback.clip.id = base::Uuid{*id};
  playback.clip.storage_backend = records::StorageBackend::B2;
  playback.clip.storage_key = fmt::format("library/{}.mp4", remote);
  // A non-zero generated count wins over the body's own size.
  playback.clip.size_bytes =
      static_cast<std::int64_t>(file.generated ? file.generated : file.body.size());
  playback.clip.created_at = json::TimeTuple::from_unix_millis(1'700'000'000'000);
  playback.playback_url = server.url(path_of(remote)) + "?sig=" + found->second.signature;
  playback.playback_expires_at = an_hour_ahead();
  // The account callback may take the model's mutex, so this one is released first and the two are
  // not nested. Do not use the file reference after this point: another thread's put may replace
  // the entry.
  lock.unlock();
  auto user = account(r);
  if (!user) {
    Answer refused = plain(401, R"({"error":"invalid or expired access token"})");
    refused.headers = {{"Content-Type", "application/json"}};
    return refused;
  }
  playback.clip.user_id = *user;
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = *json::to_text(playback);
  return a;
}

}  // namespace torvex::fakes
