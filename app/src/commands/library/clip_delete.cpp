#include "app/src/commands/library/clip_delete.h"

#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/src/commands/editor_project/project_files.h"
#include "app/src/commands/library/blocking.h"
#include "app/src/commands/library/thumbnails.h"
#include "core/src/log/log.h"
#include "platform/fs/windows_error.h"

namespace torvex::commands::library {
namespace {

constexpr std::string_view kClipDeleteTarget = "torvex_desktop_lib::commands::library";
constexpr std::string_view kBundleManifest = "clip.torvexclip.json";

void warn_artifact(std::string_view path, std::string_view label, std::string_view error) {
  TORVEX_WARN(kClipDeleteTarget, "failed to remove local clip artifact on delete",
              log::display("path", path), log::display("label", label),
              log::display("error", error));
}

void remove_segment_bundle(const records::LibraryClip& clip) {
  const auto folder = segment_bundle_folder(clip);
  if (!folder) return;
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);
  if (ec) warn_artifact(folder->string(), "clip bundle folder", ec.message());
}

}  // namespace

// A segment bundle is a folder named after the clip holding its manifest and
// segments; removing only the manifest would strand the segments for good.
// Only that exact shape counts, never a folder a path merely points into.
std::optional<std::filesystem::path> segment_bundle_folder(const records::LibraryClip& clip) {
  if (!clip.local_path || !editor_project::is_valid_clip_id(clip.id)) return std::nullopt;
  const std::filesystem::path manifest(*clip.local_path);
  if (manifest.filename() != kBundleManifest) return std::nullopt;
  std::filesystem::path folder = manifest.parent_path();
  if (folder.filename() != clip.id) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::is_directory(status)) return std::nullopt;
  return folder;
}

void remove_clip_artifact(std::string_view path, std::string_view label) {
  const std::string p(path);
  // unlink never removes a folder: a folder path fails like any other fault.
  if (::unlink(p.c_str()) == 0) return;
  const int code = errno;
  if (code == ENOENT) return;
  warn_artifact(path, label, platform::fs::io_error_text(code));
}

std::expected<void, std::string> delete_clip(app::AppHandle& app, auth::AuthState& auth,
                                             LibraryState& library, PublicShareRemover& shares,
                                             std::string_view id) {
  auto found = library.library->get(id);
  if (!found) return std::unexpected(found.error().message());
  if (!*found) {
    return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
  }

  // A working public link must never outlive the record that knows about it.
  if ((*found)->share_url) {
    auto removed = shares.remove_public_share(auth, library, id);
    if (!removed) {
      return std::unexpected("could not remove public share before deleting clip: " +
                             removed.error());
    }
  }

  auto deleted = library.library->remove(id);
  if (!deleted) return std::unexpected(deleted.error().message());
  if (!*deleted) return {};  // deleted meanwhile by another request
  const records::LibraryClip clip = std::move(**deleted);

  run_blocking(app, [&] {
    if (clip.local_path) {
      remove_clip_artifact(*clip.local_path, "clip file");
      remove_segment_bundle(clip);
    }
    if (clip.thumb_path) {
      remove_clip_artifact(*clip.thumb_path, "clip thumbnail");
      remove_clip_artifact(small_thumb_path(*clip.thumb_path), "clip grid thumbnail");
    }
    editor_project::remove_editor_project_for_clip(app, clip.id);
  });
  return {};
}

}  // namespace torvex::commands::library
