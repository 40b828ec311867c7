#pragma once
// The background storage move: a batch of clips moved one after another
// into one location by a detached worker thread, its progress kept in
// `StorageMoveState` and sent as "storage-move-progress" to every window.
// One batch at a time; no cancellation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/storage/clip_move.h"
#include "app/src/records/results_storage.h"

namespace torvex::commands::storage {

inline constexpr std::string_view kStorageMoveEvent = "storage-move-progress";

/// `start_storage_move`: picks the clips (all when `clip_ids` is absent) that
/// lie outside the destination, records and emits the start, and starts the
/// worker when there is anything to move. Answers the start's progress.
std::expected<records::StorageMoveProgress, std::string> begin_storage_move(
    app::AppHandle& app, library::LibraryState& library, app::StorageMoveState& state,
    std::string_view location_id, const std::optional<std::vector<std::string>>& clip_ids,
    const MoveFileOps& ops = system_move_ops());

/// `storage_move_status`: a copy of the progress; the idle record when the
/// state is unreadable.
records::StorageMoveProgress snapshot_storage_move(app::StorageMoveState& state);

}  // namespace torvex::commands::storage
