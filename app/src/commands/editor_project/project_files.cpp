#include "app/src/commands/editor_project/project_files.h"

#include <fmt/format.h>

#include <unistd.h>
#include <cerrno>

#include "core/src/log/log.h"
#include "platform/fs/windows_error.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::editor_project {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::editor_project";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_valid_clip_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::string invalid_clip_id_text(std::string_view id) {
  return fmt::format("invalid clip id: {}", id);
}

std::expected<std::filesystem::path, std::string> editor_projects_dir(app::AppHandle& /*app*/) {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) return std::unexpected("could not resolve app data dir: " + dir.error());
  return *dir / "editor-projects";
}

std::expected<std::filesystem::path, std::string> editor_project_path(
    const std::filesystem::path& folder, std::string_view clip_id, std::string_view extension) {
  if (!is_valid_clip_id(clip_id)) return std::unexpected(invalid_clip_id_text(clip_id));
  return folder / fmt::format("{}.{}", clip_id, extension);
}

std::expected<void, std::string> discard_project_file(const std::filesystem::path& folder,
                                                      std::string_view clip_id) {
  auto path = editor_project_path(folder, clip_id, "json");
  if (!path) return std::unexpected(std::move(path.error()));
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected("could not discard editor project: " + platform::fs::io_error_text(errno));
}

void remove_editor_project_for_clip(app::AppHandle& app, std::string_view clip_id) {
  auto folder = editor_projects_dir(app);
  if (!folder) return;
  if (auto r = discard_project_file(*folder, clip_id); !r) {
    TORVEX_WARN(kTarget, "failed to remove editor project on clip delete",
                log::display("clip_id", clip_id), log::display("error", r.error()));
  }
}

}  // namespace torvex::commands::editor_project
