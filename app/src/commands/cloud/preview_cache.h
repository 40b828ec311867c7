#pragma once
// Local files the interface plays a cloud-only clip from: one download per
// clip id in "cloud-preview" beside the default clips folder, reused while
// it is there, and kept small by a prune that removes files older than a
// day and then the oldest while the folder holds more than 4 GiB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/download.h"

namespace torvex::app {
class AppHandle;
}
namespace torvex::auth {
class AuthState;
}

namespace torvex::commands::cloud {

inline constexpr std::string_view kPreviewDownloadLabel = "cloud preview";
inline constexpr std::uint64_t kPreviewCacheCapBytes = 4'294'967'296;
inline constexpr std::chrono::seconds kPreviewMaxAge{86'400};

/// The parent of the default clips folder joined with "cloud-preview";
/// nothing is created.
std::filesystem::path cloud_preview_dir();

struct PreviewOptions {
  std::filesystem::path dir;  // empty: cloud_preview_dir()
  DownloadOptions download;
  /// Starts a prune that keeps the answered file, without waiting for it;
  /// null: none.
  std::function<void(std::filesystem::path keep)> start_prune;
};

/// The path the interface plays the clip from: its own local file, else the
/// preview file, downloaded unless a non-empty one is there.
void prepare_cloud_preview(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, Done<std::string> done,
                           PreviewOptions options = {});

struct PruneOptions {
  std::filesystem::path dir;  // empty: cloud_preview_dir()
  /// The reference time of every age; none: the system time at the start.
  std::optional<std::chrono::system_clock::time_point> now;
};

/// Removes the folder's regular files older than a day, then the oldest
/// while the rest add up to more than 4 GiB. `keep` is neither removed nor
/// counted; links and subfolders are passed over. Never fails, never logs.
void prune_cloud_preview_cache(const std::optional<std::filesystem::path>& keep,
                               const PruneOptions& options = {});

/// Starts the prune as a detached blocking-pool task.
void start_cloud_preview_prune(const app::AppHandle& app,
                               std::optional<std::filesystem::path> keep);

/// At start-up: removes what killed downloads left in the clips, thumbnail
/// and preview folders, then starts the prune.
void start_cloud_download_upkeep(const app::AppHandle& app);

}  // namespace torvex::commands::cloud
