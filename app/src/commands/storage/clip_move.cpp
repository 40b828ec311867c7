/*
 * Moves a clip's files to another storage location and then points the catalog at them.
 * move_clip_to_location looks up the location and the clip, and move_clip_files does the disk
 * work: it tries a rename first and otherwise copies, syncs and only then removes the source. A
 * moved bundle also gets its manifest rewritten. The catalog row changes only after the files have
 * arrived, so a refused move leaves it as it was. Rename, copy, sync and removal go through the
 * MoveFileOps argument, so a caller can replace them.
 */
#include "app/src/commands/storage/clip_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/storage/path_key.h"
#include "app/src/commands/storage/registry.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;
using adapters::library::path_text_lossy;

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::storage";
constexpr std::string_view kManifestName = "clip.torvexclip.json";

// Passes on only the number, so the code must hold an errno value, as the calls in this file
// produce.
std::string error_text(const std::error_code& ec) {
  return platform::fs::windows_error_text(ec.value());
}

// Follows links, so a dangling link counts as missing, and so does a path that cannot be examined
// for some other reason.
bool has_metadata(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Anything at all, a dangling link included: a rename would replace it.
bool anything_at(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// "clips/c1/" has an empty file name and becomes "clips/c1". The check for a relative part stops
// at "/", whose parent is itself and would loop forever.
fs::path without_trailing_separators(fs::path path) {
  while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// Copies a link as a link and refuses to overwrite: with no copy options set, an existing target
// file is an error.
std::error_code system_copy_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec) return ec;
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::none, ec);
  }
  return ec;
}

std::error_code system_sync(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  // A link has no content of its own to flush, and the open below would refuse it because of
  // O_NOFOLLOW.
  if (S_ISLNK(st.st_mode)) return {};
  // Opening read-only works for folders as well, and syncing a folder is what makes its new
  // entries durable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

// Points every segment path of the moved bundle's manifest into `bundle`.
// A bundle without a readable JSON manifest is left as it is.
void rewrite_bundle_manifest(const fs::path& bundle) {
  const auto manifest = bundle / kManifestName;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return;
  auto root = json::parse(text);
  if (!root || root->kind() != json::Kind::Object) return;
  auto segments = root->as_object().find("segments");
  if (segments == root->as_object().end() || segments->second.kind() != json::Kind::Array) return;
  for (auto& segment : segments->second.as_array()) {
    // A malformed segment is skipped on its own; the rest are still rewritten.
    if (segment.kind() != json::Kind::Object) continue;
    auto path = segment.as_object().find("path");
    if (path == segment.as_object().end() || path->second.kind() != json::Kind::String) continue;
    // Only the last part of the old path is kept: "/old/c1/a" in a bundle now at "/new/c1" becomes
    // "/new/c1/a". Segments are therefore expected directly inside the bundle folder.
    const auto name = without_trailing_separators(path->second.as_string()).filename();
    if (name.empty()) continue;
    path->second = json::Value(path_text_lossy(bundle / name));
  }
  // Written whole through a temporary file: a torn manifest would lose the
  // segment list of a clip that has just moved.
  if (auto written =
          platform::fs::replace_file_contents(manifest, json::write(*root, json::Style::Indented));
      !written) {
    // Only logged, since the files have already moved and the move itself still counts as done.
    TORVEX_WARN(kTarget, "failed to rewrite moved clip bundle manifest",
                log::display("path", path_text_lossy(manifest)),
                log::display("error", written.error().message));
  }
}

}  // namespace

const MoveFileOps& system_move_ops() {
  static const MoveFileOps ops{
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      system_copy_entry,
      [](const fs::path& path) {
        std::error_code ec;
        fs::remove_all(path, ec);
        return ec;
      },
      system_sync,
  };
  return ops;
}

// Decides whether to move a file or its folder. For id "c1", "/v/c1/a.avi" gives the source
// "/v/c1" in folder "/v", because the parent is named after the clip; "/v/c1.avi" gives the file
// itself, also in "/v". A path that is already a folder is taken whole.
MoveSource clip_move_source(std::string_view local_path, std::string_view clip_id) {
  const auto path = without_trailing_separators(fs::path(local_path));
  fs::path source = path;
  if (!is_folder(path)) {
    const auto parent = path.parent_path();
    if (!parent.empty() && parent.filename().string() == clip_id) source = parent;
  }
  return {source, source.parent_path()};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& from, const fs::path& to,
                                                    const MoveFileOps& ops) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(error_text(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(error_text(ec));
  // A failed increment sets the error and turns the iterator into the end, so the loop just stops.
  // The check after it keeps a partly read folder from passing as a full copy.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const auto target = to / it->path().filename();
    // A link to a folder is copied as a link, never followed.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(error_text(ec));
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(it->path(), target, ops); !copied) return copied;
    } else if (auto failed = ops.copy_entry(it->path(), target)) {
      return std::unexpected(error_text(failed));
    } else if (auto unsynced = ops.sync(target)) {
      return std::unexpected(error_text(unsynced));
    }
  }
  if (ec) return std::unexpected(error_text(ec));
  // Comes last, when all entries of this folder exist, so that one sync covers them.
  if (auto unsynced = ops.sync(to)) return std::unexpected(error_text(unsynced));
  return {};
}

std::expected<MovedClip, std::string> move_clip_files(std::string_view local_path,
                                                      std::string_view clip_id,
                                                      const fs::path& destination,
                                                      const MoveFileOps& ops) {
  const fs::path local(local_path);
  if (!has_metadata(local))
    return std::unexpected(std::string("This clip's file is missing on disk."));
  const auto [source, folder] = clip_move_source(local_path, clip_id);
  // Already in that location: succeeds with the path unchanged and touches nothing.
  if (path_key_of(folder) == path_key_of(destination)) return MovedClip{std::string(local_path)};
  const auto name = source.filename();
  if (name.empty()) return std::unexpected(std::string("couldn't resolve the clip's file name."));
  const auto entry = destination / name;

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected("couldn't create the destination folder: " + error_text(ec));
  if (anything_at(entry)) {
    return std::unexpected(std::string("The destination already has a file for this clip."));
  }

  std::optional<std::string> leftover;
  // A returned error code tests true when the rename failed, so this block is skipped after a
  // successful rename.
  if (ops.rename(source, entry)) {
    // Another volume, or the rename refused for any other reason: copy, then
    // remove. The entry did not exist before, so whatever is there on a
    // failure is this call's own partial copy and goes again. The copy and
    // its new folder entry reach the disk before the source goes.
    if (is_folder(source)) {
      auto copied = copy_dir_recursive(source, entry, ops);
      if (copied) {
        if (auto unsynced = ops.sync(destination)) copied = std::unexpected(error_text(unsynced));
      }
      if (!copied) {
        ops.remove_all(entry);
        return std::unexpected(copied.error());
      }
      // Once complete, the copy is the clip: a source that is only partly
      // removed must not leave the catalog pointing at what is left of it.
      if (auto failed = ops.remove_all(source)) {
        // Kept aside instead of returned, so that the caller still learns the new path and can
        // record it.
        leftover = "couldn't remove the original folder after copying: " + error_text(failed);
        TORVEX_WARN(kTarget, "couldn't remove the original folder after copying",
                    log::display("clip_id", clip_id), log::display("path", path_text_lossy(source)),
                    log::display("error", error_text(failed)));
      }
    } else {
      std::error_code failed = ops.copy_entry(source, entry);
      if (!failed) failed = ops.sync(entry);
      if (!failed) failed = ops.sync(destination);
      if (failed) {
        ops.remove_all(entry);
        return std::unexpected("couldn't copy the clip to the new location: " + error_text(failed));
      }
      // Removing one file is all or nothing: the original is whole, so the
      // copy goes and a retry finds the destination free.
      if (auto failed = ops.remove_all(source)) {
        ops.remove_all(entry);
        return std::unexpected("couldn't remove the original file after copying: " +
                               error_text(failed));
      }
    }
  }

  if (is_folder(entry)) rewrite_bundle_manifest(entry);
  fs::path moved = entry;
  // Carries over the part of the path below the source: "/v/c1/a.avi" moved with "/v/c1" to
  // "/w/c1" gives "/w/c1/a.avi". When the source is the clip path itself the result is "." and the
  // entry is used as it is.
  const auto below = local.lexically_relative(source);
  if (!below.empty() && below != ".") moved /= below;
  return MovedClip{path_text_lossy(moved), std::move(leftover)};
}

std::expected<records::ClipRecord, std::string> move_clip_to_location(
    library::LibraryState& library, std::string_view clip_id, std::string_view location_id,
    const MoveFileOps& ops) {
  auto destination = resolve_location_path(location_id);
  if (!destination) return std::unexpected(destination.error());
  // The lookup has two layers: an outer failure of the catalog and an inner empty result for an
  // unknown id, each with its own message.
  auto clip = library.library->get(clip_id);
  if (!clip) return std::unexpected(clip.error().message());
  if (!*clip) {
    return std::unexpected(
        torvex::library::LibraryError::not_found(std::string(clip_id)).message());
  }
  if (!(*clip)->local_path) {
    return std::unexpected(std::string("This clip has no local file to move."));
  }
  auto moved = move_clip_files(*(*clip)->local_path, clip_id, *destination, ops);
  if (!moved) return std::unexpected(moved.error());
  auto updated = library.library->set_local_path(clip_id, std::move(moved->local_path));
  if (!updated) return std::unexpected(updated.error().message());
  // Reported only after the catalog holds the new path. The caller gets an error although the clip
  // has moved, because the old folder still takes up space.
  if (moved->leftover) return std::unexpected(std::move(*moved->leftover));
  return records::to_clip_record(*updated);
}

}  // namespace torvex::commands::storage
