#pragma once
// `trim_clip`: shortens a local MP4 clip without re-encoding, into a new clip
// in the default clips folder or over the clip's own file. An overwrite
// removes the public share and the cloud backup first and swaps the bytes in
// through a backup, so the clip file is never missing. Runs on a command task.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/library/public_share.h"
#include "app/src/commands/library/remote_clip.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::library {

/// The cloud services an overwrite needs.
struct TrimCloud {
  PublicShareRemover& shares;
  RemoteClipDeleter& remote;
};

using RenameFn =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

/// rename(2) as a RenameFn.
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

/// "<clip>.trim.tmp.mp4" and "<clip>.pretrim.bak.mp4" beside the clip.
std::filesystem::path trim_temp_path(const std::filesystem::path& clip);
std::filesystem::path trim_backup_path(const std::filesystem::path& clip);

/// Moves `temp` onto `target` through the backup: on every failure the
/// untrimmed bytes stay under the target's name, or under the backup's when
/// even the restoring rename fails.
std::expected<void, std::error_code> replace_with_backup(const std::filesystem::path& temp,
                                                         const std::filesystem::path& target,
                                                         const RenameFn& rename = rename_path);

/// The trim; the stored clip. `mode` as `TrimClipMode` texts.
std::expected<records::LibraryClip, std::string> trim_local_clip(
    app::AppHandle& app, auth::AuthState& auth, LibraryState& library, const TrimCloud& cloud,
    std::string_view id, double start_seconds, double end_seconds, std::string_view mode);

}  // namespace torvex::commands::library
