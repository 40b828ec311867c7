/*
 * Answers questions about folders from stat results: where a volume begins, and whether a folder
 * belongs to this user alone. Case folding is taken from the simulation instead.
 */
#include "platform/fs/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/sim/fs.h"

namespace torvex::platform::fs {

bool names_fold_case() { return sim::fs::names_fold_case(); }

bool is_volume_root(const std::filesystem::path& dir) {
  struct stat self{};
  struct stat parent{};
  if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((dir / "..").c_str(), &parent) != 0) return false;
  // "/" is its own parent; a mount point sits on another device than its
  // parent folder.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir,
                                                       std::string_view what) {
  // An existing entry is no error here; the checks that follow judge old and new folders alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create {} {}: {}", what, dir.string(), std::strerror(errno)));
  }
  struct stat st{};
  // lstat, since stat would follow a link and hide it from the next test.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("cannot read {} {}: {}", what, dir.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(fmt::format("{} {} is a symbolic link", what, dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} {} is not a folder", what, dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} {} belongs to another user", what, dir.string()));
  }
  // An existing folder's mode is refused, not repaired: 0750 & 077 leaves 050, while 0700 leaves
  // 0.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} {} is open to other users", what, dir.string()));
  }
  return {};
}

}  // namespace torvex::platform::fs
