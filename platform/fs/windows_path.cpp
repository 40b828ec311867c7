/*
 * Maps drive paths to folders below a root taken from the environment at each call, and joins
 * Windows path text without touching the disk.
 */
#include "platform/fs/windows_path.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace torvex::platform::fs {

std::optional<std::filesystem::path> local_path(std::string_view windows_path) {
  // The size test comes first, so the indexing stays in range; "C:" and "C:x" are not drive paths
  // and pass through unchanged.
  const bool drive = windows_path.size() >= 3 && windows_path[1] == ':' &&
                     (windows_path[2] == '\\' || windows_path[2] == '/') &&
                     ((windows_path[0] >= 'A' && windows_path[0] <= 'Z') ||
                      (windows_path[0] >= 'a' && windows_path[0] <= 'z'));
  if (!drive) {
    return std::filesystem::path(std::string(windows_path));
  }
  const char* root = std::getenv("TORVEX_SIM_DRIVES");
  if (root == nullptr || *root == '\0') {
    return std::nullopt;
  }
  std::string rest(windows_path.substr(3));
  std::ranges::replace(rest, '\\', '/');
  // Doubled separators after the drive must not make `rest` absolute.
  const auto first = rest.find_first_not_of('/');
  // "C:\\a\b" leaves "/a/b" here; an absolute right-hand side would make the path's operator/ drop
  // the simulated root.
  rest.erase(0, first == std::string::npos ? rest.size() : first);
  // Setting bit 0x20 lowers an ASCII letter, so "C:" and "c:" share the folder "c".
  const char letter = static_cast<char>(windows_path[0] | 0x20);
  return std::filesystem::path(root) / std::string(1, letter) / rest;
}

std::string join_windows_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') {
    out.push_back('\\');
  }
  out.append(name);
  return out;
}

}  // namespace torvex::platform::fs
