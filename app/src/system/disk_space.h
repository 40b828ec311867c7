#pragma once
// Volume sizes for the disk-usage answer and the storage-location listing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/src/records/results_status.h"

namespace torvex::system {

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // free on the volume, not the caller's quota
};

/// The volume holding `path`, measured at its nearest readable ancestor (a
/// folder not made yet measures where it will be). Error: "GetDiskFreeSpaceExW
/// failed: " and the system message in the Windows form.
std::expected<DiskSpace, std::string> disk_free_space(const std::filesystem::path& path);

/// {total, free, used = total - free or 0} of the volume of `folder`.
std::expected<records::DiskUsage, std::string> disk_usage_of(const std::filesystem::path& folder);

}  // namespace torvex::system
