#pragma once
// What the clip uploads send and take from the cloud's answers: filling the
// upload intent for the three kinds of upload, judging a completion, making
// the share link and turning the cloud's clip list into catalog clips.
// Pure functions; the callers do the requests and the catalog writes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/cloud_clips.h"
#include "app/src/records/results_clips.h"
#include "core/src/json/reader.h"
#include "core/src/json/time_tuple.h"

namespace torvex::records {

/// What the MP4 inspection of an uploaded or rendered file reports.
struct InspectedVideo {
  std::int64_t duration_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

/// The rendered MP4 a share uploads. `duration_seconds` is nullopt when the
/// file could not be inspected; the catalog clip's duration is sent then.
struct RenderedShare {
  std::uint64_t size_bytes = 0;
  std::optional<double> duration_seconds;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

/// The library clip video's intent. Fails with "clip width/height/fps is
/// too large" when a value does not fit the signed 32-bit key.
json::Result<UploadIntentRequest> library_clip_upload_request(const LibraryClip& clip,
                                                              std::uint64_t size_bytes,
                                                              const InspectedVideo& video);

/// The thumbnail's intent for the clip's remote id; fails with "invalid
/// remote clip id for thumbnail upload: <reason>" when the id is no UUID.
json::Result<UploadIntentRequest> thumbnail_upload_request(std::string_view remote_clip_id,
                                                           std::uint64_t size_bytes);

/// The share's intent for a rendered file of the clip.
json::Result<UploadIntentRequest> share_upload_request(const LibraryClip& clip,
                                                       const RenderedShare& render);

/// Seconds to whole milliseconds, rounded half away from zero, clamped to the
/// signed 64-bit range; not-a-number gives 0.
std::int64_t seconds_to_millis(double seconds);

enum class UploadPurpose : std::uint8_t { LibraryClip, Share };

/// The status as failure texts name it ("Committed").
std::string upload_status_name(UploadStatus status);

/// The clip of a completed upload, or the failure text: committed only when
/// `clip` is present and the status is neither failed nor expired.
json::Result<ClipResponse> committed_clip(const CompleteUploadResponse& response,
                                          UploadPurpose purpose);

/// The public link: the web address, "/c/" and the token as one path segment.
std::string share_link(std::string_view web_address, std::string_view token);

/// Cloud clips the restore brings back: stored on "b2" under "library/".
bool is_restorable_library_clip(const ClipResponse& clip);
/// Catalog rows left by shares ("shares/" keys): they do not count as
/// restored and the restore removes them.
bool is_share_row(const LibraryClip& clip);
/// The catalog clip a restored cloud clip becomes, `now` as its `updated_at`.
LibraryClip restored_library_clip(const ClipResponse& clip, const json::TimeTuple& now);

struct RestorePlan {
  struct Removal {
    std::string id;
    std::string remote_key;
  };
  std::vector<Removal> removals;    // share rows of the catalog, in its order
  std::vector<LibraryClip> writes;  // insert or replace, in list order
  std::size_t skipped_non_library = 0;
  std::size_t skipped_local_id = 0;  // the id is a local record's own
};

/// What a restore does with the cloud's list against the current catalog:
/// library clips whose remote id no record carries and that no record has
/// as its own id are written.
RestorePlan plan_cloud_restore(std::span<const ClipResponse> cloud,
                               std::span<const LibraryClip> catalog, const json::TimeTuple& now);

}  // namespace torvex::records
