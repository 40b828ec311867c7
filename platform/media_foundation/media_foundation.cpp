/*
 * Tracks how often the simulated platform has been started, stores typed attributes and builds
 * objects through factories. Startup raises a shared count of active starts, shutdown lowers it,
 * and sink writer creation refuses to run while it is zero. The typed setters and getters go
 * through one private pair that holds the store's mutex. The factories ask for a scripted failure
 * before doing their own work, and the simulation functions at the end act on the same fault table
 * and counters.
 */
#include "platform/media_foundation/media_foundation.h"

#include <atomic>

#include "platform/media_foundation/faults.h"
#include "platform/media_foundation/sim.h"

namespace torvex::platform::media_foundation {
namespace sim = platform::sim::media_foundation;

namespace {

std::atomic<std::uint64_t> g_startup_calls{0};
std::atomic<std::int64_t> g_active_starts{0};

}  // namespace

// Built on first use, so it is ready even for a caller that runs during static initialization.
win32::FaultTable<sim::Point>& faults() {
  static win32::FaultTable<sim::Point> table;
  return table;
}

std::expected<void, Error> mf_startup(std::uint32_t version, std::uint32_t /*flags*/) {
  g_startup_calls.fetch_add(1);
  // A scripted failure wins over the version check. Either error leaves the active count alone, so
  // only a successful start needs a matching shutdown.
  if (auto code = faults().at(sim::Point::Startup)) {
    return std::unexpected(Error{*code});
  }
  if (version != kMfVersion) {
    return std::unexpected(Error{kMfEBadStartupVersion});
  }
  g_active_starts.fetch_add(1);
  return {};
}

std::expected<void, Error> mf_shutdown() {
  // The scripted code is fetched first but returned last: the start must end even when the call
  // reports failure. With no start active, the not-initialized error takes precedence over it.
  auto failure = faults().at(sim::Point::Shutdown);
  std::int64_t active = g_active_starts.load();
  // A failed exchange reloads active, so the loop retries with the current count and never goes
  // below zero. On success active keeps the old value: with one start it stays 1 while 0 is
  // stored, and the check below passes.
  while (active > 0 && !g_active_starts.compare_exchange_weak(active, active - 1)) {
  }
  if (active <= 0) {
    return std::unexpected(Error{kMfEPlatformNotInitialized});
  }
  if (failure) {
    return std::unexpected(Error{*failure});
  }
  return {};
}

// Replaces the type along with the value: after set_uint32 and then set_double on one key, only
// the double remains.
void Attributes::set(const Guid& key, Value value) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(key, std::move(value));
}

// The stored type must match exactly; a 32-bit value is not widened for get_uint64. The result is
// a copy, so it stays valid after the lock is released.
template <class T>
std::expected<T, Error> Attributes::get(const Guid& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    return std::unexpected(Error{win32::kMfEAttributeNotFound});
  }
  if (const T* value = std::get_if<T>(&it->second)) {
    return *value;
  }
  return std::unexpected(Error{win32::kMfEInvalidType});
}

// The argument's type selects the variant alternative, which is what the matching getter later
// tests for.
void Attributes::set_uint32(const Guid& key, std::uint32_t value) { set(key, value); }
void Attributes::set_uint64(const Guid& key, std::uint64_t value) { set(key, value); }
void Attributes::set_double(const Guid& key, double value) { set(key, value); }
void Attributes::set_guid(const Guid& key, const Guid& value) { set(key, value); }
void Attributes::set_string(const Guid& key, std::u16string value) { set(key, std::move(value)); }
void Attributes::set_blob(const Guid& key, std::vector<std::uint8_t> value) {
  set(key, std::move(value));
}
void Attributes::set_unknown(const Guid& key, std::shared_ptr<void> value) {
  set(key, std::move(value));
}

std::expected<std::uint32_t, Error> Attributes::get_uint32(const Guid& key) const {
  return get<std::uint32_t>(key);
}
std::expected<std::uint64_t, Error> Attributes::get_uint64(const Guid& key) const {
  return get<std::uint64_t>(key);
}
std::expected<double, Error> Attributes::get_double(const Guid& key) const {
  return get<double>(key);
}
std::expected<Guid, Error> Attributes::get_guid(const Guid& key) const { return get<Guid>(key); }
std::expected<std::u16string, Error> Attributes::get_string(const Guid& key) const {
  return get<std::u16string>(key);
}
std::expected<std::vector<std::uint8_t>, Error> Attributes::get_blob(const Guid& key) const {
  return get<std::vector<std::uint8_t>>(key);
}
std::expected<std::shared_ptr<void>, Error> Attributes::get_unknown(const Guid& key) const {
  return get<std::shared_ptr<void>>(key);
}

void Attributes::delete_item(const Guid& key) {
  std::lock_guard lock(mutex_);
  items_.erase(key);
}

std::size_t Attributes::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Merges into the target: equal keys are overwritten and its other keys stay.
void Attributes::copy_all_items(Attributes& other) const {
  if (&other == this) {
    return;
  }
  // Going through a snapshot means the two mutexes are never held together, so two stores copying
  // into each other at once cannot deadlock.
  std::map<Guid, Value> copy;
  {
    std::lock_guard lock(mutex_);
    copy = items_;
  }
  std::lock_guard lock(other.mutex_);
  for (auto& [key, value] : copy) {
    other.items_.insert_or_assign(key, std::move(value));
  }
}

std::expected<std::shared_ptr<Attributes>, Error> mf_create_attributes(std::uint32_t) {
  if (auto failed = scripted<Attributes>(sim::Point::CreateAttributes)) {
    return *failed;
  }
  return std::make_shared<Attributes>();
}

std::expected<std::shared_ptr<MediaType>, Error> mf_create_media_type() {
  if (auto failed = scripted<MediaType>(sim::Point::CreateMediaType)) {
    return *failed;
  }
  return std::make_shared<MediaType>();
}

std::expected<std::shared_ptr<SinkWriter>, Error> mf_create_sink_writer_from_url(
    std::u16string_view url, std::shared_ptr<Attributes> attributes) {
  if (auto failed = scripted<SinkWriter>(sim::Point::CreateSinkWriter)) {
    return *failed;
  }
  if (g_active_starts.load() <= 0) {
    return std::unexpected(Error{kMfEPlatformNotInitialized});
  }
  // The path ends at the first null character, as a C string would. Without one, find yields npos
  // and substr keeps everything; a leading null leaves an empty path, which is refused.
  auto end = url.find(u'\0');
  std::u16string text(url.substr(0, end));
  if (text.empty()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<SinkWriter>(std::move(text), std::move(attributes));
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

void fail_at(Point point, Hresult code) { platform::media_foundation::faults().set(point, code); }
void clear(Point point) { platform::media_foundation::faults().clear(point); }
std::uint64_t startup_calls() { return platform::media_foundation::g_startup_calls.load(); }
std::int64_t active_starts() { return platform::media_foundation::g_active_starts.load(); }

void reset() {
  platform::media_foundation::faults().reset();
  platform::media_foundation::reset_transform_world();
  platform::media_foundation::reset_reader_writer_scripts();
  // Starts still open are forgotten too, so a late mf_shutdown for one of them gets the
  // not-initialized error.
  platform::media_foundation::g_startup_calls = 0;
  platform::media_foundation::g_active_starts = 0;
}

}  // namespace torvex::platform::sim::media_foundation
