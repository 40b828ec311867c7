#pragma once
// The bounded re-encode of a library clip before its upload: Media
// Foundation decodes the MP4 and re-encodes it to H.264 within a long-side
// and short-side bound, at a snapped frame rate no higher than a cap, with
// AAC audio. Synchronous and slow: callers run it on a blocking worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/commands/cloud/share_bounds.h"

namespace torvex::commands::cloud::share_transcode {

inline constexpr std::string_view kLogTarget =
    "torvex_desktop_lib::commands::cloud::share_transcode";

struct TranscodeRequest {
  std::filesystem::path input;
  std::filesystem::path output;
  std::uint64_t bitrate = 0;
  std::uint32_t long_bound = 1920;
  std::uint32_t short_bound = 1080;
  std::uint32_t fps_cap = 60;
};

/// The re-encode itself; the delivered frame rate or the error text. After
/// a failure the output may hold a partial file: the caller deletes it.
std::expected<std::uint32_t, std::string> transcode(const TranscodeRequest& request);

/// What `software_copy_path` puts in place of the output's extension.
inline constexpr std::string_view kSoftwareCopySuffix = ".swfallback.mp4";

/// The software copy of the repair: "clip.mp4" gives "clip.swfallback.mp4".
std::filesystem::path software_copy_path(const std::filesystem::path& output);

}  // namespace torvex::commands::cloud::share_transcode

namespace torvex::commands::cloud {

/// `share_transcode::transcode`, then the moov-first rewrite of the output.
/// Blocks; run it on a blocking worker.
std::expected<std::uint32_t, std::string> run_share_compression(
    const share_transcode::TranscodeRequest& request);

}  // namespace torvex::commands::cloud
