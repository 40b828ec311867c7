#pragma once
// The upload queue file "cloud-sync-queue.json": the queued uploads and the
// last completed one. Read whole (one bad job fails the file); written with a
// 2-space indent, keys in table order and null for every absent value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/src/records/enums.h"
#include "core/src/json/record.h"

namespace torvex::records {

/// One queued upload. Times are Unix milliseconds.
struct CloudSyncJob {
  std::string clip_id;
  CloudSyncJobState state = CloudSyncJobState::Queued;
  CloudSyncJobReason reason = CloudSyncJobReason::Automatic;
  std::uint32_t attempts = 0;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t bytes_uploaded = 0;
  std::optional<std::int64_t> started_at_ms;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> next_attempt_at_ms;
  std::optional<std::string> last_error;

  bool operator==(const CloudSyncJob&) const = default;
};

struct CloudSyncQueueFile {
  std::vector<CloudSyncJob> jobs;
  std::optional<std::string> last_completed_clip_id;
  std::optional<std::int64_t> last_completed_at_ms;
  std::optional<std::string> last_error;

  bool operator==(const CloudSyncQueueFile&) const = default;
};

/// Reads the whole file text; a failure carries the reader's text and position.
json::Result<CloudSyncQueueFile> read_cloud_sync_queue(std::string_view text);

/// The file's text, jobs in the order given (the owner sorts them).
std::string write_cloud_sync_queue(const CloudSyncQueueFile& file);

}  // namespace torvex::records

namespace torvex::json {

// `bytesTotal` and `startedAtMs` are defaulted rather than optional so the
// positional form may end before them.
template <>
struct RecordDesc<records::CloudSyncJob> {
  using R = records::CloudSyncJob;
  static constexpr std::string_view name = "CloudSyncJob";
  static constexpr auto fields = std::make_tuple(
      required("clipId", &R::clip_id), required("state", &R::state), required("reason", &R::reason),
      required("attempts", &R::attempts), defaulted("bytesTotal", &R::bytes_total),
      defaulted("bytesUploaded", &R::bytes_uploaded), defaulted("startedAtMs", &R::started_at_ms),
      required("createdAtMs", &R::created_at_ms), required("updatedAtMs", &R::updated_at_ms),
      optional("nextAttemptAtMs", &R::next_attempt_at_ms), optional("lastError", &R::last_error));
};

template <>
struct RecordDesc<records::CloudSyncQueueFile> {
  using R = records::CloudSyncQueueFile;
  static constexpr std::string_view name = "CloudSyncQueueFile";
  static constexpr auto fields = std::make_tuple(
      required("jobs", &R::jobs), optional("lastCompletedClipId", &R::last_completed_clip_id),
      optional("lastCompletedAtMs", &R::last_completed_at_ms),
      optional("lastError", &R::last_error));
};

}  // namespace torvex::json
