/*
 * Simulates per-thread COM initialisation and its balance, with failures that tests can script.
 * Each thread keeps its own depth and apartment kind in thread-local storage, while one shared
 * script holds the failures and the outstanding counts by thread name. Both are used under the
 * script's mutex, and an epoch number ties them together across a reset.
 */
#include "platform/com/com.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/sim.h"

namespace torvex::platform::com {
namespace {

// Linux keeps at most 15 bytes of a thread name plus the terminating zero, so names given by tests
// are cut to the same length before a lookup.
constexpr std::size_t kOsNameBytes = 15;

struct Script {
  std::mutex mutex;
  std::map<std::string, Hresult> thread_failures;
  Hresult next_failure = win32::kSOk;
  std::uint32_t next_count = 0;
  // Outstanding initialisations per OS thread name, kept after threads end.
  std::map<std::string, std::int64_t> outstanding;
  std::uint64_t stray = 0;
  // Raised by reset, so threads drop counts from before it.
  std::uint64_t epoch = 0;
};

Script& script() {
  static Script s;
  return s;
}

struct ThreadApartment {
  std::int64_t depth = 0;
  std::uint32_t kind = kCoinitMultithreaded;
  std::uint64_t epoch = 0;
  // The name the thread had when it joined, so a rename does not move its
  // count.
  std::string name;
};

thread_local ThreadApartment t_apartment;

std::string os_name(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kOsNameBytes)));
}

std::string current_os_name() {
  char name[kOsNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// The calling thread's record, emptied when a reset came after its last use.
ThreadApartment& apartment(const Script& s) {
  if (t_apartment.epoch != s.epoch)
    t_apartment = ThreadApartment{0, kCoinitMultithreaded, s.epoch, {}};
  return t_apartment;
}

std::uint32_t kind_of(std::uint32_t flags) { return flags & kCoinitApartmentThreaded; }

}  // namespace

std::expected<Hresult, Error> co_initialize_ex(std::uint32_t flags) {
  auto& s = script();
  const std::string name = current_os_name();
  std::lock_guard lock(s.mutex);
  // Counted failures come before those set by thread name, and a call from any thread uses one up.
  // A failed call changes neither depth nor outstanding, so it needs no matching
  // co_uninitialize().
  if (s.next_count > 0) {
    --s.next_count;
    return std::unexpected(Error{s.next_failure});
  }
  if (auto it = s.thread_failures.find(name); it != s.thread_failures.end()) {
    return std::unexpected(Error{it->second});
  }
  auto& mine = apartment(s);
  // The kind is fixed while the depth is above zero; once it is back at zero, the next call may
  // choose either.
  if (mine.depth > 0 && mine.kind != kind_of(flags)) {
    return std::unexpected(Error{win32::kRpcEChangedMode});
  }
  if (mine.depth == 0) {
    mine.kind = kind_of(flags);
    mine.name = name;
  }
  s.outstanding[mine.name] += 1;
  // The first call on a thread gives kSOk and a nested one kSFalse. Both succeed and both raise
  // the depth, so two calls need two co_uninitialize() calls.
  return mine.depth++ == 0 ? win32::kSOk : kSFalse;
}

void co_uninitialize() {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  auto& mine = apartment(s);
  // An extra call is only counted, so the depth never drops below zero.
  if (mine.depth == 0) {
    s.stray += 1;
    return;
  }
  mine.depth -= 1;
  s.outstanding[mine.name] -= 1;
}

}  // namespace torvex::platform::com

namespace torvex::platform::sim::com {

using platform::com::script;

void fail_on_thread(std::string thread_name, Hresult code) {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  // Threads whose names share their first 15 bytes share this failure.
  s.thread_failures[platform::com::os_name(thread_name)] = code;
}

void fail_next(Hresult code, std::uint32_t count) {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  s.next_failure = code;
  s.next_count = count;
}

std::int64_t depth() {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  return platform::com::apartment(s).depth;
}

std::int64_t unmatched(const std::string& thread_name) {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  auto it = s.outstanding.find(platform::com::os_name(thread_name));
  // Threads of the same name are summed, and an unknown name gives 0.
  return it == s.outstanding.end() ? 0 : it->second;
}

std::int64_t unmatched_total() {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  std::int64_t total = 0;
  for (const auto& [name, count] : s.outstanding) total += count;
  return total;
}

std::uint64_t stray_uninitializations() {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  return s.stray;
}

void reset() {
  auto& s = script();
  std::lock_guard lock(s.mutex);
  s.thread_failures.clear();
  s.next_count = 0;
  s.outstanding.clear();
  s.stray = 0;
  // Other threads' records cannot be reached from here, so each one is emptied at its next use,
  // when its epoch no longer matches.
  s.epoch += 1;
}

}  // namespace torvex::platform::sim::com
