#pragma once
// What the cloud uploads share: the wait for an operation that answers
// through its continuation, and the name form of their temporary files
// ("<clip id>-<nanoseconds>.mp4").

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/commands/editor_project/project_files.h"

namespace torvex::commands::cloud {

/// Waits for an operation that answers through its continuation.
template <typename T, typename Start>
std::expected<T, std::string> await_answer(Start&& start) {
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  start([promise](std::expected<T, std::string> answer) { promise->set_value(std::move(answer)); });
  return future.get();
}

/// Nanoseconds since the Unix epoch; 0 before it.
inline std::uint64_t now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

/// Whether `stem` (the name without its ending) is "<clip id>-<digits>".
inline bool is_clip_temp_stem(std::string_view stem) {
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == stem.size()) return false;
  for (char c : stem.substr(dash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return editor_project::is_valid_clip_id(stem.substr(0, dash));
}

/// Removes the regular files of `dir` whose name `match` accepts; how many
/// went. A folder that cannot be read removes nothing.
template <typename Match>
std::size_t remove_matching_files(const std::filesystem::path& dir, Match match) {
  std::error_code ec;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!match(it->path().filename().string()) || !it->is_regular_file(ec)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace torvex::commands::cloud
