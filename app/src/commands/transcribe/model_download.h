#pragma once
// Downloads one model file into its folder: streamed to "<name>.part" with
// a running SHA-256 and progress events, stopped by the caption job's cancel
// flag, checked against the pinned digest and size, then renamed over the
// destination.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/src/commands/caption_jobs/caption_jobs.h"

namespace torvex::app {
class AppHandle;
}

namespace torvex::commands::transcribe {

struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::string expected_digest;
  /// The pinned size: an announced length or a body beyond it fails at once.
  std::uint64_t expected_size = 0;
  std::string event;
  std::uint64_t min_size = 0;
  caption_jobs::CancelFlag cancel;
};

using DownloadDone = std::function<void(std::expected<void, std::string>)>;

/// "<stem>.part" beside the destination.
std::filesystem::path part_path_of(const std::filesystem::path& destination);

/// Starts the download; `done` runs exactly once on the worker pool, after
/// the temporary file is gone or has become the destination.
void download_model_file(app::AppHandle& app, DownloadRequest request, DownloadDone done);

}  // namespace torvex::commands::transcribe
