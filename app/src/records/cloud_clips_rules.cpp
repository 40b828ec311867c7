/*
 * Builds the upload requests for clips, thumbnails and shares, judges how an upload ended, forms
 * share links and plans a restore from the cloud. The request builders narrow unsigned sizes and
 * dimensions to the signed fields of the request: a size is clamped, while a dimension that does
 * not fit fails the whole request. The restore runs the other way, turning signed cloud values
 * into unsigned catalog values with negatives raised to zero. It first sorts the catalog rows into
 * share rows and known ids, then tests each cloud clip against those ids. Results are returned to
 * the caller; apart from a debug log line nothing is written here.
 */
#include "app/src/records/cloud_clips_rules.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/src/json/uuid_text.h"
#include "core/src/log/log.h"

namespace torvex::records {
namespace {

constexpr std::string_view kLogTarget = "torvex_desktop_lib::commands::cloud";

// The largest accepted value is 2147483647; 2147483648 fails, with `what` naming the dimension in
// the message. Zero passes.
json::Result<std::int32_t> signed_dimension(std::uint32_t value, std::string_view what) {
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return json::fail(fmt::format("clip {} is too large", what));
  }
  return static_cast<std::int32_t>(value);
}

// Converts all three values before storing any, so a failure leaves `req` as it was. The first
// value that does not fit, in the order width, height, fps, decides the error.
json::Result<void> fill_video(UploadIntentRequest& req, std::uint32_t width, std::uint32_t height,
                              std::uint32_t fps) {
  auto w = signed_dimension(width, "width");
  if (!w) return std::unexpected(w.error());
  auto h = signed_dimension(height, "height");
  if (!h) return std::unexpected(h.error());
  auto f = signed_dimension(fps, "fps");
  if (!f) return std::unexpected(f.error());
  req.width = *w;
  req.height = *h;
  req.fps = *f;
  return {};
}

// Clamps to the largest signed value instead of failing. A plain cast would turn a size of 2^63 or
// more into a negative number.
std::int64_t to_signed_size(std::uint64_t size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(size > kMax ? kMax : size);
}

// Drops the parse error, for callers to whom a malformed id is the same as none.
// thumbnail_upload_request parses for itself because it has to report the reason.
std::optional<base::Uuid> uuid_of(std::string_view text) {
  auto bytes = json::parse_uuid_text(text);
  if (!bytes) return std::nullopt;
  return base::Uuid{*bytes};
}

// Clamps at both ends: -5 gives 0 and 5000000000 gives 4294967295. The comparison with kMax is
// done in 64 bits, so nothing is cut off before the test.
std::uint32_t non_negative(std::int64_t v) {
  if (v < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return v > kMax ? kMax : static_cast<std::uint32_t>(v);
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

json::Result<UploadIntentRequest> library_clip_upload_request(const LibraryClip& clip,
                                                              std::uint64_t size_bytes,
                                                              const InspectedVideo& video) {
  UploadIntentRequest req;
  req.kind = UploadKind::LibraryClip;
  // A remote id that is no UUID does not stop the upload: the request then goes out without it,
  // just as for a clip that has no remote id.
  if (clip.remote_clip_id) req.clip_id = uuid_of(*clip.remote_clip_id);
  req.content_type = "video/mp4";
  req.size_bytes = to_signed_size(size_bytes);
  req.duration_ms = video.duration_ms;
  if (auto res = fill_video(req, video.width, video.height, video.fps); !res) {
    return std::unexpected(res.error());
  }
  req.title = clip.title;
  req.game = clip.source_name;
  req.created_at = clip.created_at;
  return req;
}

json::Result<UploadIntentRequest> thumbnail_upload_request(std::string_view remote_clip_id,
                                                           std::uint64_t size_bytes) {
  auto bytes = json::parse_uuid_text(remote_clip_id);
  if (!bytes) {
    return json::fail("invalid remote clip id for thumbnail upload: " + bytes.error());
  }
  UploadIntentRequest req;
  req.kind = UploadKind::Thumbnail;
  req.clip_id = base::Uuid{*bytes};
  req.content_type = "image/jpeg";
  req.size_bytes = to_signed_size(size_bytes);
  return req;
}

json::Result<UploadIntentRequest> share_upload_request(const LibraryClip& clip,
                                                       const RenderedShare& render) {
  UploadIntentRequest req;
  req.kind = UploadKind::ShareClip;
  req.content_type = "video/mp4";
  req.size_bytes = to_signed_size(render.size_bytes);
  // The measured length of the render wins over the catalog's whole seconds. In the fallback the
  // cast comes before the multiplication to keep the product in 64 bits: 5000000 seconds become
  // 5000000000 ms, too large for 32.
  req.duration_ms = render.duration_seconds
                        ? seconds_to_millis(*render.duration_seconds)
                        : static_cast<std::int64_t>(clip.duration_seconds) * 1000;
  if (auto res = fill_video(req, render.width, render.height, render.fps); !res) {
    return std::unexpected(res.error());
  }
  req.title = clip.title;
  req.game = clip.source_name;
  req.created_at = clip.created_at;
  return req;
}

// Rounds first and checks the range afterwards, since casting a double outside the target range is
// undefined. For example 0.0625 s is 62.5 ms and gives 63, and -0.0625 s gives -63.
std::int64_t seconds_to_millis(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // Needs its own test: not-a-number compares false with both limits below and would reach the
  // cast.
  if (std::isnan(ms)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself is a valid 64-bit value and casts exactly.
  if (ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::string upload_status_name(UploadStatus status) {
  std::string name(json::wire_text(status));
  // Plain ASCII arithmetic, turning "pending" into "Pending". It relies on each UploadStatus wire
  // text being non-empty and starting with a lower-case letter, so a new status must keep to that.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

json::Result<ClipResponse> committed_clip(const CompleteUploadResponse& response,
                                          UploadPurpose purpose) {
  // A failed or expired upload may still echo the clip; counting it as
  // committed would mark the clip synced with no good copy in the cloud.
  const bool refused =
      response.status == UploadStatus::Failed || response.status == UploadStatus::Expired;
  // Only Failed and Expired refuse a clip that is present; Pending or Verified with a clip still
  // counts as committed.
  if (response.clip && !refused) return *response.clip;
  // The service's own reason takes precedence over the built text. Without one, a pending share
  // upload that has no clip reads "share upload did not commit: Pending".
  if (response.failure_reason) return json::fail(*response.failure_reason);
  const std::string_view prefix = purpose == UploadPurpose::LibraryClip
                                      ? "upload did not commit: "
                                      : "share upload did not commit: ";
  return json::fail(std::string(prefix) + upload_status_name(response.status));
}

// Trailing slashes are dropped so that the link has a single slash before "c". A token "a/b" ends
// up as "a%2Fb".
std::string share_link(std::string_view web_address, std::string_view token) {
  while (web_address.ends_with('/')) web_address.remove_suffix(1);
  std::string out(web_address);
  out += "/c/";
  // The token comes from the service; keep it one path segment whatever it holds.
  for (const char c : token) {
    if (unreserved(c)) {
      out += c;
    } else {
      // Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes. Without the
      // unsigned cast, bytes above 127 could be formatted as negative numbers.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool is_restorable_library_clip(const ClipResponse& clip) {
  return clip.storage_backend == StorageBackend::B2 && clip.storage_key.starts_with("library/");
}

// A row without a remote key is not a share row.
bool is_share_row(const LibraryClip& clip) {
  return clip.remote_key && clip.remote_key->starts_with("shares/");
}

LibraryClip restored_library_clip(const ClipResponse& clip, const json::TimeTuple& now) {
  LibraryClip out;
  out.id = json::format_uuid(clip.id.bytes);
  out.title = clip.title;
  out.source_name = clip.game.value_or("");
  out.duration_seconds = non_negative(clip.duration_s);
  out.size_bytes = clip.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(clip.size_bytes);
  out.width = non_negative(clip.width);
  out.height = non_negative(clip.height);
  out.fps = non_negative(clip.fps);
  out.codec = "h264";
  out.container = "mp4";
  out.created_at = clip.created_at;
  out.updated_at = now;
  out.cloud_state = CloudState::Synced;
  // The record takes the cloud id both as its own id and as its remote id. The next restore
  // recognises it by the latter and does not write it again.
  out.remote_clip_id = out.id;
  out.remote_key = clip.storage_key;
  out.thumb_url = clip.thumb_key;
  return out;
}

// The two id sets hold views into `catalog`, whose rows must stay unchanged during the call. Ids
// are matched as text, in the form json::format_uuid gives.
RestorePlan plan_cloud_restore(std::span<const ClipResponse> cloud,
                               std::span<const LibraryClip> catalog, const json::TimeTuple& now) {
  RestorePlan plan;
  std::unordered_set<std::string_view> known_remote;
  std::unordered_set<std::string_view> local_ids;
  for (const auto& row : catalog) {
    // The `continue` keeps a share row out of both sets, so a row about to be removed cannot stop
    // a library clip with the same id from being restored.
    if (is_share_row(row)) {
      plan.removals.push_back({row.id, *row.remote_key});
      continue;
    }
    local_ids.insert(row.id);
    if (row.remote_clip_id) known_remote.insert(*row.remote_clip_id);
  }
  // Neither set grows while walking: a clip listed twice is written twice,
  // the second entry replacing the first.
  for (const auto& clip : cloud) {
    if (!is_restorable_library_clip(clip)) {
      ++plan.skipped_non_library;
      TORVEX_DEBUG(kLogTarget, "skipping non-library cloud clip during restore",
                   log::display("remote_clip_id", json::format_uuid(clip.id.bytes)),
                   log::display("storage_key", clip.storage_key),
                   log::display("storage_backend", json::wire_text(clip.storage_backend)));
      continue;
    }
    LibraryClip restored = restored_library_clip(clip, now);
    // Comes before the local id test because a record restored earlier is in both sets. Such a
    // clip is already present and is passed over without raising skipped_local_id.
    if (known_remote.contains(restored.id)) continue;
    // A local record already under that id keeps its file, tags and star.
    if (local_ids.contains(restored.id)) {
      ++plan.skipped_local_id;
      continue;
    }
    plan.writes.push_back(std::move(restored));
  }
  return plan;
}

}  // namespace torvex::records
