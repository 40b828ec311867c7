/*
 * Ties a plain struct to its JSON form: RecordDesc pairs each member with a camelCase key through
 * a member pointer. The six plain members are listed as required, and the four std::optional ones
 * as optional.
 */
#pragma once
// The upload queue snapshot: result of the sync commands and the
// "cloud-sync://status" payload. Jobs keep the queue file's form.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/records/files_queue.h"
#include "core/src/json/record.h"

namespace torvex::records {

struct CloudSyncStatus {
  bool enabled = false;
  bool running = false;
  std::optional<std::string> paused_reason;
  std::uint64_t queued = 0;
  std::uint64_t uploading = 0;
  std::uint64_t failed = 0;
  std::vector<CloudSyncJob> jobs;
  std::optional<std::string> last_completed_clip_id;
  std::optional<std::int64_t> last_completed_at_ms;
  std::optional<std::string> last_error;

  // Jobs are compared one by one in list order, so two snapshots holding the same jobs in a
  // different order are unequal.
  bool operator==(const CloudSyncStatus&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::CloudSyncStatus> {
  using R = records::CloudSyncStatus;
  static constexpr std::string_view name = "CloudSyncStatus";
  // A new struct member has no key until it is listed here, although the defaulted comparison
  // covers it at once.
  static constexpr auto fields = std::make_tuple(
      required("enabled", &R::enabled), required("running", &R::running),
      optional("pausedReason", &R::paused_reason), required("queued", &R::queued),
      required("uploading", &R::uploading), required("failed", &R::failed),
      required("jobs", &R::jobs), optional("lastCompletedClipId", &R::last_completed_clip_id),
      optional("lastCompletedAtMs", &R::last_completed_at_ms),
      optional("lastError", &R::last_error));
};

}  // namespace torvex::json
