#pragma once
// Editor project files: one per clip, named by the clip id, in
// "editor-projects" of the application-data directory. The text is stored
// byte for byte and never parsed. Also the silent removal the clip library
// calls when it deletes or overwrites a clip. No state in memory; any thread.

#include <expected>
#include <filesystem>
#include <optional>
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

/// The saved project text, none when the clip has none. "could not read
/// editor project: <detail>" for any other failure, invalid UTF-8 included.
std::expected<std::optional<std::string>, std::string> read_editor_project(
    app::AppHandle& app, std::string_view clip_id);

/// Replaces the clip's project with `text` so that a crash leaves the old or
/// the new text whole. A failed write leaves "<id>.json.tmp" behind.
std::expected<void, std::string> write_editor_project(app::AppHandle& app, std::string_view clip_id,
                                                      std::string_view text);

/// Deletes the clip's project file, or with `quarantine` moves it onto
/// "<id>.corrupt"; a missing file is success. "could not discard editor
/// project: <detail>".
std::expected<void, std::string> discard_project_file(const std::filesystem::path& folder,
                                                      std::string_view clip_id,
                                                      bool quarantine = false);

/// discard_project_file in the resolved projects folder.
std::expected<void, std::string> discard_saved_editor_project(app::AppHandle& app,
                                                              std::string_view clip_id,
                                                              bool quarantine);

/// Deletes the clip's project without a copy. Never fails: an unresolvable
/// folder does nothing, any other failure is logged as a warning.
void remove_editor_project_for_clip(app::AppHandle& app, std::string_view clip_id);

}  // namespace torvex::commands::editor_project
