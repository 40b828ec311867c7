#pragma once
// Moving what belongs to one clip into another folder: a single file, or a
// bundle folder (named after the clip id) whose manifest's segment paths are
// rewritten. Rename first; across volumes copy then remove, links copied as
// links. Runs on the calling thread (a command task or the move worker).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/src/commands/library/library_state.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::storage {

/// The file-system steps the copy road can fail at; tests replace them.
struct MoveFileOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  /// Copies one entry that is not a folder: a link as a link, a file with
  /// its contents and attributes.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
      copy_entry;
  /// Removes a file, or a folder with its whole tree (links not followed).
  std::function<std::error_code(const std::filesystem::path&)> remove_all;
  /// Flushes a copied file, or a folder's entries, to disk (a link is left
  /// alone): the source goes only once its copy would survive a power cut.
  std::function<std::error_code(const std::filesystem::path&)> sync;
};

/// The real file system.
const MoveFileOps& system_move_ops();

struct MoveSource {
  std::filesystem::path source;  // the file, or the bundle folder
  std::filesystem::path folder;  // the folder holding `source`; empty when none
};

/// A folder moves as itself; a file whose parent folder is named exactly the
/// clip id moves with that folder; any other file alone.
MoveSource clip_move_source(std::string_view local_path, std::string_view clip_id);

/// Copies folder `from` into `to` (created with its parents). Folders that
/// are not links are descended into; everything else goes to `copy_entry`.
/// Every copied file and folder is flushed to disk. Error: the system text
/// of the first failure; what was copied stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to,
                                                    const MoveFileOps& ops = system_move_ops());

struct MovedClip {
  std::string local_path;
  /// Set when a bundle was copied whole but its original folder could not
  /// be removed: the copy is the clip now, and the user must hear of what
  /// stayed behind ("couldn't remove the original folder after copying: ").
  std::optional<std::string> leftover;
};

/// Moves the clip's files into `destination`; the new local path. Nothing is
/// overwritten, and a failed copy leaves nothing behind at the destination.
/// Touches no catalog.
std::expected<MovedClip, std::string> move_clip_files(std::string_view local_path,
                                                      std::string_view clip_id,
                                                      const std::filesystem::path& destination,
                                                      const MoveFileOps& ops = system_move_ops());

/// `move_clip_to_location`: moves the clip into the location's folder and
/// records the new path (which also stamps `updated_at`). A leftover original
/// is answered as the error, after the new path is recorded.
std::expected<records::ClipRecord, std::string> move_clip_to_location(
    library::LibraryState& library, std::string_view clip_id, std::string_view location_id,
    const MoveFileOps& ops = system_move_ops());

}  // namespace torvex::commands::storage
