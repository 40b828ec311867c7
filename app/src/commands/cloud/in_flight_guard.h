#pragma once
// The clip ids whose library upload is running, one set for the process:
// the sync worker and the single-clip command never upload one clip twice
// at once. The lock is held for one insertion or removal only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::commands::cloud {

inline constexpr std::string_view kInFlightPoisonedText =
    "cloud sync in-flight guard lock poisoned";

class CloudSyncInFlightGuard {
 public:
  /// A guard when the id was free; none when another upload holds it.
  static std::expected<std::optional<CloudSyncInFlightGuard>, std::string> acquire(
      std::string_view clip_id);

  CloudSyncInFlightGuard(CloudSyncInFlightGuard&& other) noexcept;
  CloudSyncInFlightGuard& operator=(CloudSyncInFlightGuard&&) = delete;
  CloudSyncInFlightGuard(const CloudSyncInFlightGuard&) = delete;
  CloudSyncInFlightGuard& operator=(const CloudSyncInFlightGuard&) = delete;
  /// Frees the id.
  ~CloudSyncInFlightGuard();

  const std::string& clip_id() const { return clip_id_; }

 private:
  explicit CloudSyncInFlightGuard(std::string clip_id) : clip_id_(std::move(clip_id)) {}
  std::string clip_id_;
  bool owns_ = true;
};

/// Tests only (in a child process): poisons the set as a holder that failed
/// part way would.
void poison_in_flight_set_for_tests();

}  // namespace torvex::commands::cloud
