#pragma once
// The clip ids whose upload is running, one set per kind of upload for the
// process: the sync worker and the single-clip command never upload one
// clip twice at once, nor do two share requests. The lock is held for one
// insertion or removal only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::commands::cloud {

inline constexpr std::string_view kInFlightPoisonedText =
    "cloud sync in-flight guard lock poisoned";
inline constexpr std::string_view kShareInFlightPoisonedText =
    "share in-flight guard lock poisoned";

struct InFlightSet;

/// Holds one clip id of a set; frees it when dropped, however the holder ends.
class InFlightGuard {
 public:
  InFlightGuard(InFlightGuard&& other) noexcept;
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();

  const std::string& clip_id() const { return clip_id_; }

 protected:
  /// A guard when the id was free in `set`; none when another holds it.
  static std::expected<std::optional<InFlightGuard>, std::string> acquire_in(
      InFlightSet& set, std::string_view clip_id);

 private:
  InFlightGuard(InFlightSet& set, std::string clip_id) : set_(&set), clip_id_(std::move(clip_id)) {}
  InFlightSet* set_;
  std::string clip_id_;
  bool owns_ = true;
};

/// Library uploads (the sync worker, `cloud_sync_clip`, the trim's overwrite).
class CloudSyncInFlightGuard : public InFlightGuard {
 public:
  static std::expected<std::optional<CloudSyncInFlightGuard>, std::string> acquire(
      std::string_view clip_id);

 private:
  explicit CloudSyncInFlightGuard(InFlightGuard&& held) : InFlightGuard(std::move(held)) {}
};

/// Share uploads; apart from the library uploads' set.
class ShareInFlightGuard : public InFlightGuard {
 public:
  static std::expected<std::optional<ShareInFlightGuard>, std::string> acquire(
      std::string_view clip_id);

 private:
  explicit ShareInFlightGuard(InFlightGuard&& held) : InFlightGuard(std::move(held)) {}
};

/// Tests only (in a child process): poisons a set as a holder that failed
/// part way would.
void poison_in_flight_set_for_tests();
void poison_share_in_flight_set_for_tests();

}  // namespace torvex::commands::cloud
