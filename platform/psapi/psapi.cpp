/*
 * Reports this process's memory use from /proc/self/status, unless a test has scripted the answer.
 * get_process_memory_info looks at the shared Script first, then reads the status line by line
 * through field_bytes and fills the counters. The sim functions at the end change that Script
 * under the same mutex, and their settings hold until they are changed or reset.
 */
#include "platform/psapi/psapi.h"

#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/psapi/sim.h"

namespace torvex::platform::psapi {
namespace {

// ERROR_ACCESS_DENIED, as a process without query rights sees it.
constexpr std::uint32_t kErrorAccessDenied = 5;

// The mutex guards both values. While both are empty the real figures are read; if both are set,
// the failure wins.
struct Script {
  std::mutex mutex;
  std::optional<win32::Hresult> failure;
  std::optional<ProcessMemoryCountersEx> counters;
};

Script& script() {
  static Script s;
  return s;
}

// "VmRSS:\t  1234 kB" -> 1234 * 1024; nothing for another key.
std::optional<std::size_t> field_bytes(std::string_view line, std::string_view key) {
  // The length is tested before the character after the key is read. That character must be a
  // colon, so a longer key that merely begins with this one doesn't match.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  auto rest = line.substr(key.size() + 1);
  const auto first = rest.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // from_chars doesn't skip blanks, so they have to go first.
  rest.remove_prefix(first);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Covers text without digits as well as a number too large for size_t; both count as no value.
  if (ec != std::errc{}) return std::nullopt;
  const std::string_view unit(end, rest.data() + rest.size() - end);
  // What follows the digits decides the scale: "1234 kB" gives 1263616, while a bare "1234" stays
  // 1234.
  return unit.find("kB") != std::string_view::npos ? value * 1024 : value;
}

}  // namespace

std::expected<ProcessMemoryCountersEx, win32::Error> get_process_memory_info() {
  {
    // The inner block frees the lock before the file is read, so the sim functions don't have to
    // wait for that.
    auto& s = script();
    std::lock_guard lock(s.mutex);
    if (s.failure) return std::unexpected(win32::Error{*s.failure});
    if (s.counters) return *s.counters;
  }
  std::ifstream status("/proc/self/status");
  if (!status) {
    return std::unexpected(win32::Error{win32::hresult_from_win32(kErrorAccessDenied)});
  }
  ProcessMemoryCountersEx counters;
  bool rss_read = false;
  std::string line;
  while (std::getline(status, line)) {
    if (auto v = field_bytes(line, "VmRSS")) {
      counters.working_set_size = *v;
      // Set only when the number could be parsed; a VmRSS line without a usable value makes the
      // call fail below.
      rss_read = true;
    } else if (auto hwm = field_bytes(line, "VmHWM")) {
      // The peak resident size serves for both peaks, just as RssAnon, the resident anonymous
      // memory, serves for both private and pagefile use below.
      counters.peak_working_set_size = *hwm;
      counters.peak_pagefile_usage = *hwm;
    } else if (auto anon = field_bytes(line, "RssAnon")) {
      counters.private_usage = *anon;
      counters.pagefile_usage = *anon;
    }
  }
  // A status without the resident size is not a process we can measure.
  if (!rss_read) {
    return std::unexpected(win32::Error{win32::hresult_from_win32(kErrorAccessDenied)});
  }
  return counters;
}

}  // namespace torvex::platform::psapi

namespace torvex::platform::sim::psapi {

// Passing no value lifts the failure, and scripted counters, if there are any, apply again.
void fail(std::optional<platform::win32::Hresult> code) {
  auto& s = platform::psapi::script();
  std::lock_guard lock(s.mutex);
  s.failure = code;
}

// The given set is returned whole, with no real figures mixed in; passing no value goes back to
// reading the status.
void set_counters(std::optional<platform::psapi::ProcessMemoryCountersEx> counters) {
  auto& s = platform::psapi::script();
  std::lock_guard lock(s.mutex);
  s.counters = counters;
}

// Clears both under one lock, so a reader never sees just one of them gone.
void reset() {
  auto& s = platform::psapi::script();
  std::lock_guard lock(s.mutex);
  s.failure.reset();
  s.counters.reset();
}

}  // namespace torvex::platform::sim::psapi
