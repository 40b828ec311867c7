/*
 * Decides by name what scripted calls return: fail and fail_after store a rule, and failing
 * applies it and counts it down under the mutex. Scripted values sit in a separate map, and
 * reading one does not use it up.
 */
#include "platform/sim/fail_calls.h"

#include <map>
#include <mutex>

namespace torvex::platform::sim::calls {
namespace {

struct Failure {
  win32::Hresult code = 0;
  std::uint32_t left = 0;  // 0: every call
  std::uint32_t skip = 0;  // calls that still go through first
};

struct Table {
  std::mutex mutex;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, Failure, std::less<>> failures;
  std::map<std::string, std::int64_t, std::less<>> values;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void fail(std::string name, win32::Hresult code, std::uint32_t count) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Replaces an earlier rule for this name, including its remaining counts.
  t.failures[std::move(name)] = Failure{code, count};
}

void fail_after(std::string name, std::uint32_t skip, win32::Hresult code, std::uint32_t count) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.failures[std::move(name)] = Failure{code, count, skip};
}

void set_value(std::string name, std::int64_t value) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.values[std::move(name)] = value;
}

std::optional<std::int64_t> value(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (auto it = t.values.find(name); it != t.values.end()) return it->second;
  return std::nullopt;
}

std::optional<win32::Hresult> failing(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.failures.find(name);
  if (it == t.failures.end()) return std::nullopt;
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  // Copied because the entry may be erased next. A left of 0 is not counted down, so that rule
  // stays. With skip 2 and count 1, two calls pass, the third fails and removes the rule, and the
  // fourth passes.
  const auto code = it->second.code;
  if (it->second.left > 0 && --it->second.left == 0) t.failures.erase(it);
  return code;
}

void reset() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.failures.clear();
  t.values.clear();
}

}  // namespace torvex::platform::sim::calls
