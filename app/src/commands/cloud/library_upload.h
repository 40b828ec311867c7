#pragma once
// The backup of one library clip: a bounded re-encode into a temporary
// file, the upload of that file and then of the clip's thumbnail, and the
// clip's cloud state in the catalog (none, uploading, synced). Blocks the
// calling thread until it ends: callers run it where waiting is allowed
// (the sync worker's own thread, a blocking-pool task).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::cloud {

inline constexpr std::uint64_t kLibraryUploadCapBytes = 2048ull << 20;
inline constexpr std::string_view kLibraryTranscodeFolder = "torvexd-library-transcodes";

/// Bits per second of the re-encode for a clip of `duration_seconds`.
std::uint64_t library_bitrate(std::uint32_t duration_seconds);

/// Fails with the "still over the 2048 MB cap" text above the cap.
std::expected<void, std::string> check_library_upload_cap(std::uint64_t size_bytes);

/// "torvexd-library-transcodes" in the user's private temporary folder;
/// the folder's refusal text when that cannot be had.
std::expected<std::filesystem::path, std::string> library_transcode_dir();

/// Start-up: removes what a crash left in `dir` ("<clip id>-<ns>.mp4" and
/// its software copy); other files stay. How many went.
std::size_t remove_stale_library_transcodes(const std::filesystem::path& dir);

/// Start-up, before the worker runs: no upload survives a restart, so clips
/// left uploading go back to none with their remote values. How many.
std::size_t reset_interrupted_uploads(adapters::library::ClipLibrary& library);

struct LibraryUploadOptions {
  DirectUploadOptions direct;           // its `blocking` also runs the re-encode and the probe
  std::filesystem::path transcode_dir;  // empty: library_transcode_dir()
  /// The re-encoded file's size as measured (tests stand in a large one).
  std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>
      measure_transcode;
};

std::expected<records::LibraryClip, std::string> sync_library_clip(
    auth::AuthState& auth, adapters::library::ClipLibrary& library, std::string_view clip_id,
    UploadProgress progress, const LibraryUploadOptions& options = {});

}  // namespace torvex::commands::cloud
