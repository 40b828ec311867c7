/*
 * Turns a base64 image from the interface into a thumbnail file named after its clip. Variant,
 * image data and id are all checked before the disk is touched, and the catalog must know the clip
 * before an image is written. The small variant ends with its file, while the full one also
 * records its path in the catalog and deletes the file again if that update fails.
 */
#include "app/src/commands/library/thumbnails.h"

#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/editor_project/project_files.h"
#include "app/src/commands/library/base64.h"
#include "app/src/commands/library/blocking.h"
#include "app/src/records/enums.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"

namespace torvex::commands::library {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::library";

}  // namespace

std::string small_thumb_path(std::string_view thumb_path) {
  // "a/x.jpg" gives "a/x-sm.jpg", while "a/x.JPG" gives "a/x.JPG-sm.jpg" because the match is
  // case-sensitive.
  if (thumb_path.ends_with(".jpg")) thumb_path.remove_suffix(4);
  return std::string(thumb_path) + "-sm.jpg";
}

std::expected<std::string, std::string> save_thumbnail(app::AppHandle& app, LibraryState& library,
                                                       std::string_view id,
                                                       std::string_view data_base64,
                                                       const std::optional<std::string>& variant) {
  using Result = std::expected<std::string, std::string>;
  auto kind = records::parse_thumbnail_variant(variant);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto bytes = decode_base64(data_base64);
  if (!bytes) return std::unexpected("failed to decode thumbnail base64: " + bytes.error());
  // Ids also arrive from cloud restores and exports; one holding "/" or ".."
  // would write outside the thumbnail folder.
  if (!editor_project::is_valid_clip_id(id)) {
    return std::unexpected(editor_project::invalid_clip_id_text(id));
  }

  const std::filesystem::path thumbs = adapters::recording::default_clips_dir() / "thumbs";
  auto made = run_blocking_value<std::expected<void, platform::fs::Error>>(
      app, [&] { return platform::fs::create_folders(thumbs); });
  if (!made) return std::unexpected(std::move(made.error().message));
  const std::filesystem::path full = thumbs / (std::string(id) + ".jpg");

  // Looked up before the write, so an id without a catalog clip leaves no image behind.
  if (auto clip = adapters::library::clip_not_found_error(library.library->get(id), id); !clip) {
    return std::unexpected(std::move(clip.error()));
  }

  // This one text is used to write, store and unlink the file, so all three steps name the same
  // path.
  const std::string full_text = adapters::library::path_text_lossy(full);
  // The lambdas borrow the decoded bytes and the path by reference, which works because the call
  // waits for the blocking task's result.
  auto write = [&](const std::string& path) {
    return run_blocking_value<Result>(app, [&]() -> Result {
      auto r = platform::fs::write_file_durably(path, *bytes);
      if (!r) return std::unexpected(r.error().message);
      return path;
    });
  };

  if (*kind == records::ThumbnailVariant::Small) return write(small_thumb_path(full_text));

  if (auto written = write(full_text); !written) return written;
  auto stored = library.library->set_thumb_path(id, full_text);
  if (!stored) {
    // A thumbnail the catalog does not point at would never be cleaned up.
    run_blocking(app, [&] {
      if (::unlink(full_text.c_str()) != 0 && errno != ENOENT) {
        // Copied at once, since building the log fields may change errno.
        const int code = errno;
        TORVEX_WARN(kTarget, "failed to remove orphan thumbnail after catalog update failed",
                    log::display("path", full_text),
                    log::display("error", platform::fs::io_error_text(code)));
      }
    });
    return std::unexpected(stored.error().message());
  }
  return full_text;
}

}  // namespace torvex::commands::library
