/*
 * Keeps one text file per clip on disk and reports failures as ready-made texts. Loading, saving
 * and discarding resolve the projects folder first, then derive the file name through
 * editor_project_path, which is where the id is checked, and only then touch the disk. A save goes
 * through a temporary file that is renamed over the real one; a load reads the file whole; a
 * discard deletes it or renames it aside. Folder and paths are worked out afresh on each call, so
 * nothing has to be initialised first.
 */
#include "app/src/commands/editor_project/project_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include "core/src/json/utf8.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::commands::editor_project {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::editor_project";

// Plain ranges, not isalnum, so the locale has no say. A byte of 0x80 or more falls outside them
// whether char is signed or not.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::unexpected<std::string> read_error(std::string_view detail) {
  return std::unexpected(fmt::format("could not read editor project: {}", detail));
}

// The whole file, none when it does not exist; errno on failure.
std::expected<std::optional<std::string>, int> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file, or no folder yet, is the ordinary state of a clip without a project, so it is kept
    // apart from real errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

bool is_valid_clip_id(std::string_view id) {
  // With the longest suffix used here, ".json.tmp", a 128-byte id makes a 137-byte name, within
  // the usual limit of 255 bytes for one name.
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

std::expected<std::optional<std::string>, std::string> read_editor_project(
    app::AppHandle& app, std::string_view clip_id) {
  auto folder = editor_projects_dir(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto path = editor_project_path(*folder, clip_id, "json");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_whole(*path);
  if (!text) return read_error(platform::fs::io_error_text(text.error()));
  // An absent file skips this test and is returned as none, while an empty file is returned as a
  // present, empty text.
  if (*text && !json::is_valid_utf8(**text)) return read_error("the file is not valid UTF-8");
  return std::move(*text);
}

std::expected<void, std::string> write_editor_project(app::AppHandle& app, std::string_view clip_id,
                                                      std::string_view text) {
  auto folder = editor_projects_dir(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto target = editor_project_path(*folder, clip_id, "json");
  if (!target) return std::unexpected(std::move(target.error()));
  // In the same folder as the target, so the rename stays inside one file system and can swap the
  // file in one step. The name is fixed per clip, so the next save reuses what a failed one left.
  auto temp = editor_project_path(*folder, clip_id, "json.tmp");
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto made = platform::fs::create_folders(*folder); !made) {
    return std::unexpected(
        fmt::format("could not create {}: {}", folder->string(), made.error().message));
  }
  // Flushed before the rename: after a power loss the target must not name
  // an empty file, which the editor would then set aside as unreadable.
  if (auto written = platform::fs::write_file_durably(*temp, text); !written) {
    return std::unexpected("could not write editor project: " + written.error().message);
  }
  // Up to here the old project has not been touched. If the move fails, the finished temporary
  // file is of no more use and is removed.
  if (auto moved = platform::fs::replace_file(*temp, *target); !moved) {
    platform::fs::remove_file_quietly(*temp);
    return std::unexpected("could not save editor project: " + moved.error().message);
  }
  return {};
}

std::expected<void, std::string> discard_project_file(const std::filesystem::path& folder,
                                                      std::string_view clip_id, bool quarantine) {
  auto path = editor_project_path(folder, clip_id, "json");
  if (!path) return std::unexpected(std::move(path.error()));
  int rc = 0;
  if (quarantine) {
    auto corrupt = editor_project_path(folder, clip_id, "corrupt");
    if (!corrupt) return std::unexpected(std::move(corrupt.error()));
    // rename replaces an existing target, so a clip keeps one set-aside copy, the latest.
    rc = std::rename(path->c_str(), corrupt->c_str());
  } else {
    rc = ::unlink(path->c_str());
  }
  // errno means something only when rc is not 0, so rc is tested first.
  if (rc == 0 || errno == ENOENT) return {};
  return std::unexpected("could not discard editor project: " + platform::fs::io_error_text(errno));
}

std::expected<void, std::string> discard_saved_editor_project(app::AppHandle& app,
                                                              std::string_view clip_id,
                                                              bool quarantine) {
  auto folder = editor_projects_dir(app);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return discard_project_file(*folder, clip_id, quarantine);
}

void remove_editor_project_for_clip(app::AppHandle& app, std::string_view clip_id) {
  auto folder = editor_projects_dir(app);
  // Leaves before the id is looked at, so in this case a bad id is not logged either.
  if (!folder) return;
  if (auto r = discard_project_file(*folder, clip_id); !r) {
    TORVEX_WARN(kTarget, "failed to remove editor project on clip delete",
                log::display("clip_id", clip_id), log::display("error", r.error()));
  }
}

}  // namespace torvex::commands::editor_project
