/*
 * Builds a process list by walking /proc once and then serves it from memory. Each numeric folder
 * becomes an entry with pid, parent and executable name, and the list is sorted before it is
 * handed over. Walking the snapshot therefore touches no files and doesn't see later changes. A
 * scripted failure, shared under a mutex, is checked before /proc is opened.
 */
#include "platform/toolhelp/toolhelp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win32/wide.h"

namespace torvex::platform::toolhelp {
namespace {

std::mutex g_mutex;
std::optional<win32::Hresult> g_failure;  // guarded by g_mutex

// An empty file gives nullopt too, as there is no line to read.
std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<ProcessEntry> read_process(const std::filesystem::path& dir, std::uint32_t pid) {
  auto stat = read_first_line(dir / "stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses: fields resume
  // after the last ')'.
  const auto close = stat->rfind(')');
  // For "42 (a) b) S 1" the text after the last ')' is " S 1", which yields state S and parent 1.
  // Cutting at the first ')' would read "b)" as the state.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;

  std::string name;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    name = exe.filename().string();
    // Linux adds this suffix to the link target once the running executable has been unlinked;
    // "app (deleted)" becomes "app".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  } else if (auto comm = read_first_line(dir / "comm")) {
    name = *comm;
  } else {
    return std::nullopt;
  }
  auto wide = win32::to_wide_nul(name);
  // Removes the terminating NUL, which must not count as part of the name.
  wide.pop_back();
  return ProcessEntry{pid, parent, std::move(wide)};
}

}  // namespace

std::optional<ProcessEntry> ProcessSnapshot::first() {
  // Rewinds, so one snapshot can be walked several times.
  at_ = 0;
  return next();
}

std::optional<ProcessEntry> ProcessSnapshot::next() {
  // The position stays at the end, so further calls keep returning nullopt.
  if (at_ >= entries_.size()) return std::nullopt;
  return entries_[at_++];
}

std::expected<ProcessSnapshot, win32::Error> create_process_snapshot() {
  {
    // The lock covers only this check; /proc is read without it.
    std::lock_guard lock(g_mutex);
    if (g_failure) return std::unexpected(win32::Error{*g_failure});
  }
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::unexpected(win32::Error{win32::hresult_from_win32(5)});
  std::vector<ProcessEntry> entries;
  for (const auto& entry : it) {
    // Other names in /proc, such as "self", are not pids and would make stoul throw. The unsigned
    // char parameter keeps isdigit defined for bytes above 127.
    const auto file = entry.path().filename().string();
    if (file.empty() ||
        !std::all_of(file.begin(), file.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const auto pid = static_cast<std::uint32_t>(std::stoul(file));
    // A process may end while the folder is read; it is simply left out.
    if (auto process = read_process(entry.path(), pid)) entries.push_back(std::move(*process));
  }
  // Directory order is unspecified; sorting by pid makes the walk repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.process_id < b.process_id; });
  return ProcessSnapshot(std::move(entries));
}

}  // namespace torvex::platform::toolhelp

namespace torvex::platform::sim::toolhelp {

void fail_snapshot(std::optional<platform::win32::Hresult> code) {
  std::lock_guard lock(platform::toolhelp::g_mutex);
  platform::toolhelp::g_failure = code;
}

void reset() { fail_snapshot(std::nullopt); }

}  // namespace torvex::platform::sim::toolhelp
