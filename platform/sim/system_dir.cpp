#include "platform/sim/system_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace torvex::platform::sim {
namespace {

std::filesystem::path chosen_dir() {
  if (const char* named = std::getenv("TORVEX_SIM_SYSTEM_DIR"); named && *named) return named;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::filesystem::path(runtime) / "torvexd-sim-system";
  }
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
         fmt::format("torvexd-sim-system-{}", ::geteuid());
}

}  // namespace

std::expected<std::filesystem::path, std::string> system_dir() {
  const auto dir = chosen_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create machine-state folder {}: {}", dir.string(),
                                       std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("cannot read machine-state folder {}: {}", dir.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(fmt::format("machine-state folder {} is a symbolic link", dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("machine-state folder {} is not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("machine-state folder {} belongs to another user", dir.string()));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("machine-state folder {} is open to other users", dir.string()));
  }
  return dir;
}

}  // namespace torvex::platform::sim
