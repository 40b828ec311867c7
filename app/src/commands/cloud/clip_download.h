#pragma once
// Backed-up clips brought back onto this computer: one clip into the
// default clips folder, recorded as its local copy, or every synced clip
// whose local file is missing, one after another.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/download.h"
#include "app/src/records/results_clips.h"

namespace torvex::auth {
class AuthState;
}

namespace torvex::commands::cloud {

inline constexpr std::string_view kClipDownloadLabel = "cloud clip";

/// A file-name stem of `title`: ASCII letters, digits, space, "-" and "_"
/// kept, every other character one "_", at most 80 characters, spaces
/// trimmed at both ends; "clip" when nothing is left.
std::string safe_file_stem(std::string_view title);

/// Whether the clip's `local_path` names an existing regular file.
bool has_local_copy(const records::LibraryClip& clip);

struct ClipDownloadOptions {
  std::filesystem::path clips_dir;  // empty: the default clips folder
  DownloadOptions download;
};

/// The clip's file downloaded as "<stem>-<id>.mp4" into the clips folder and
/// recorded as its `local_path`; a clip with its local copy answers at once.
void download_cloud_clip_to_library(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                                    std::string_view clip_id, Done<records::LibraryClip> done,
                                    ClipDownloadOptions options = {});

/// Every synced clip with a remote id and no local copy, newest first, one
/// download at a time; the first failure ends it with its text.
void migrate_synced_to_local(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                             Done<std::vector<records::LibraryClip>> done,
                             ClipDownloadOptions options = {});

}  // namespace torvex::commands::cloud
