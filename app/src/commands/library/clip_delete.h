#pragma once
// Deleting a clip: its public link first, then its record, then its files
// and editor project. Once the record is gone nothing fails the command.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/library/public_share.h"

namespace torvex::commands::library {

/// Removes the one file at `path`; a file already gone is quiet, any other
/// failure (a folder included) is a warning naming `label`.
void remove_clip_artifact(std::string_view path, std::string_view label);

/// The folder of a segment-bundle clip: a folder (not a link) named exactly
/// the clip id that holds the manifest its local path names. None otherwise.
std::optional<std::filesystem::path> segment_bundle_folder(const records::LibraryClip& clip);

/// `delete_clip`. File work runs on the blocking pool.
std::expected<void, std::string> delete_clip(app::AppHandle& app, auth::AuthState& auth,
                                             LibraryState& library, PublicShareRemover& shares,
                                             std::string_view id);

}  // namespace torvex::commands::library
