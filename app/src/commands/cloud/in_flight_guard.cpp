#include "app/src/commands/cloud/in_flight_guard.h"

#include <set>
#include <stdexcept>

#include "core/src/base/poison_lock.h"

namespace torvex::commands::cloud {

namespace {

using InFlightSet = base::PoisonLock<std::set<std::string, std::less<>>>;

InFlightSet& in_flight_set() {
  // Never destroyed: a guard may end during static teardown.
  static auto* set = new InFlightSet("cloud sync in-flight guard", {});
  return *set;
}

}  // namespace

std::expected<std::optional<CloudSyncInFlightGuard>, std::string> CloudSyncInFlightGuard::acquire(
    std::string_view clip_id) {
  auto inserted =
      in_flight_set().with([&](auto& ids) { return ids.emplace(std::string(clip_id)).second; });
  if (!inserted) return std::unexpected(std::string(kInFlightPoisonedText));
  if (!*inserted) return std::optional<CloudSyncInFlightGuard>();
  return std::optional<CloudSyncInFlightGuard>(CloudSyncInFlightGuard(std::string(clip_id)));
}

CloudSyncInFlightGuard::CloudSyncInFlightGuard(CloudSyncInFlightGuard&& other) noexcept
    : clip_id_(std::move(other.clip_id_)), owns_(std::exchange(other.owns_, false)) {}

CloudSyncInFlightGuard::~CloudSyncInFlightGuard() {
  if (!owns_) return;
  // A poisoned set stays as it is.
  (void)in_flight_set().with([&](auto& ids) { ids.erase(clip_id_); });
}

void poison_in_flight_set_for_tests() {
  (void)in_flight_set().with([](auto&) { throw std::runtime_error("poisoned on purpose"); });
}

}  // namespace torvex::commands::cloud
