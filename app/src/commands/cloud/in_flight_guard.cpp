/*
 * Keeps two process-wide sets of clip ids and hands out guards that each hold one id. Acquiring
 * has three results: a guard, an empty optional when the id is already held, or an error when the
 * set's lock can't be used. The id is freed when the guard that owns it is destroyed, and moving a
 * guard passes that duty on.
 */
#include "app/src/commands/cloud/in_flight_guard.h"

#include <set>
#include <stdexcept>

#include "core/src/base/poison_lock.h"

namespace torvex::commands::cloud {

struct InFlightSet {
  base::PoisonLock<std::set<std::string, std::less<>>> ids;
};

namespace {

// Never destroyed: a guard may end during static teardown.
InFlightSet& cloud_sync_set() {
  static auto* set = new InFlightSet{{"cloud sync in-flight guard", {}}};
  return *set;
}

// Separate from the sync set, so one clip can be shared and synced at the same time.
InFlightSet& share_set() {
  static auto* set = new InFlightSet{{"share in-flight guard", {}}};
  return *set;
}

// Turns a base guard into the derived type `G` and passes the error and the empty case through
// unchanged.
template <typename G, typename Make>
std::expected<std::optional<G>, std::string> narrow(
    std::expected<std::optional<InFlightGuard>, std::string> held, Make make) {
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::optional<G>();
  return std::optional<G>(make(std::move(**held)));
}

}  // namespace

std::expected<std::optional<InFlightGuard>, std::string> InFlightGuard::acquire_in(
    InFlightSet& set, std::string_view clip_id) {
  // Testing and inserting are one step under the lock, so of two callers with the same id exactly
  // one gets true.
  auto inserted = set.ids.with([&](auto& ids) { return ids.emplace(std::string(clip_id)).second; });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!*inserted) return std::optional<InFlightGuard>();
  return std::optional<InFlightGuard>(InFlightGuard(set, std::string(clip_id)));
}

InFlightGuard::InFlightGuard(InFlightGuard&& other) noexcept
    : set_(other.set_),
      clip_id_(std::move(other.clip_id_)),
      owns_(std::exchange(other.owns_, false)) {}

InFlightGuard::~InFlightGuard() {
  if (!owns_) return;
  // A poisoned set stays as it is.
  (void)set_->ids.with([&](auto& ids) { ids.erase(clip_id_); });
}

std::expected<std::optional<CloudSyncInFlightGuard>, std::string> CloudSyncInFlightGuard::acquire(
    std::string_view clip_id) {
  // The lambda is written inside the member function because the constructor is private and
  // `narrow` could not call it.
  return narrow<CloudSyncInFlightGuard>(
      acquire_in(cloud_sync_set(), clip_id),
      [](InFlightGuard&& g) { return CloudSyncInFlightGuard(std::move(g)); });
}

std::expected<std::optional<ShareInFlightGuard>, std::string> ShareInFlightGuard::acquire(
    std::string_view clip_id) {
  return narrow<ShareInFlightGuard>(acquire_in(share_set(), clip_id), [](InFlightGuard&& g) {
    return ShareInFlightGuard(std::move(g));
  });
}

void poison_in_flight_set_for_tests() {
  (void)cloud_sync_set().ids.with([](auto&) { throw std::runtime_error("poisoned on purpose"); });
}

void poison_share_in_flight_set_for_tests() {
  (void)share_set().ids.with([](auto&) { throw std::runtime_error("poisoned on purpose"); });
}

}  // namespace torvex::commands::cloud
