#pragma once
// Editor project files: one per clip, named by the clip id, in
// "editor-projects" of the application-data directory; and their silent
// removal when the clip library deletes or overwrites a clip.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/app/app_handle.h"

namespace torvex::commands::editor_project {

/// 1 to 128 bytes of ASCII letters, digits, "-" and "_": the only ids that
/// may name a file, so an id can never step out of its folder.
bool is_valid_clip_id(std::string_view id);

/// "invalid clip id: <id>".
std::string invalid_clip_id_text(std::string_view id);

/// The projects folder; "could not resolve app data dir: <detail>".
std::expected<std::filesystem::path, std::string> editor_projects_dir(app::AppHandle& app);

/// folder / "<id>.<extension>"; the invalid-id text for a bad id.
std::expected<std::filesystem::path, std::string> editor_project_path(
    const std::filesystem::path& folder, std::string_view clip_id, std::string_view extension);

/// Deletes the clip's project file; a missing file is success. "could not
/// discard editor project: <detail>".
std::expected<void, std::string> discard_project_file(const std::filesystem::path& folder,
                                                      std::string_view clip_id);

/// Deletes the clip's project without a copy. Never fails: an unresolvable
/// folder does nothing, any other failure is logged as a warning.
void remove_editor_project_for_clip(app::AppHandle& app, std::string_view clip_id);

}  // namespace torvex::commands::editor_project
