#pragma once
// The background storage move: a batch of clips moved one after another
// into one location by a detached worker thread, its progress kept in
// `StorageMoveState` and sent as "storage-move-progress" to every window.
// One batch at a time; no cancellation, except that quitting stops a batch
// after the clip it is moving.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/storage/clip_move.h"
#include "app/src/records/results_storage.h"

namespace torvex::events {
class FrontendEvents;
}

namespace torvex::commands::storage {

inline constexpr std::string_view kStorageMoveEvent = "storage-move-progress";

/// How long the quit road waits for a batch to finish the clip it is moving.
inline constexpr std::chrono::seconds kStorageMoveExitWait{5};

/// What a running batch shares with the quit road: the event sink, which
/// the quit road takes away before the shell (and the sink) go.
struct MoveWorker {
  std::mutex mutex;
  std::condition_variable changed;
  events::FrontendEvents* events = nullptr;  // guarded by mutex; null once closed
  bool stopping = false;                     // guarded by mutex
  bool ended = false;                        // guarded by mutex
};

/// `start_storage_move`: picks the clips (all when `clip_ids` is absent) that
/// lie outside the destination, records and emits the start, and starts the
/// worker when there is anything to move. Answers the start's progress.
std::expected<records::StorageMoveProgress, std::string> begin_storage_move(
    app::AppHandle& app, library::LibraryState& library, app::StorageMoveState& state,
    std::string_view location_id, const std::optional<std::vector<std::string>>& clip_ids,
    const MoveFileOps& ops = system_move_ops());

/// The quit road: no progress event goes out after this returns, a running
/// batch stops after its current clip, and the call waits up to `bound` for
/// it to end. False when the worker was still busy at the bound.
bool stop_storage_move_for_exit(app::StorageMoveState& state, std::chrono::milliseconds bound);

/// `storage_move_status`: a copy of the progress; the idle record when the
/// state is unreadable.
records::StorageMoveProgress snapshot_storage_move(app::StorageMoveState& state);

}  // namespace torvex::commands::storage
