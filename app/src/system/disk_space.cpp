/*
 * Measures the volume a path lies on, or would lie on once created, by walking up to the first
 * ancestor that `stat` accepts, and works out the used bytes from the result.
 */
#include "app/src/system/disk_space.h"

#include <sys/stat.h>

#include "platform/fs/fs.h"

namespace torvex::system {

std::expected<DiskSpace, std::string> disk_free_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  struct stat st{};
  while (::stat(probe.c_str(), &st) != 0) {
    const auto parent = probe.parent_path();
    // With no ancestor left, the path as given is queried, so the error concerns it.
    if (parent.empty() || parent == probe) {
      probe = path;
      break;
    }
    probe = parent;
  }
  auto space = platform::fs::volume_space(probe);
  if (!space) return std::unexpected("GetDiskFreeSpaceExW failed: " + space.error().message);
  return DiskSpace{space->total_bytes, space->free_bytes};
}

std::expected<records::DiskUsage, std::string> disk_usage_of(const std::filesystem::path& folder) {
  auto space = disk_free_space(folder);
  if (!space) return std::unexpected(space.error());
  // Unsigned subtraction would wrap: total 100 with free 120 gives 0.
  const std::uint64_t used =
      space->free_bytes > space->total_bytes ? 0 : space->total_bytes - space->free_bytes;
  return records::DiskUsage{space->total_bytes, space->free_bytes, used};
}

}  // namespace torvex::system
