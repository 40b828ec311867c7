#include "app/src/commands/storage/storage_move.h"

#include <memory>
#include <set>
#include <utility>

#include "app/src/commands/storage/path_key.h"
#include "app/src/commands/storage/registry.h"
#include "app/src/events/frontend_events.h"
#include "core/src/base/thread.h"
#include "core/src/log/log.h"

namespace torvex::commands::storage {
namespace {

constexpr std::string_view kStorageMoveTarget = "torvex_desktop_lib::commands::storage";

using Progress = records::StorageMoveProgress;
using SharedProgress = std::shared_ptr<base::PoisonLock<Progress>>;

struct MoveJob {
  std::string id;
  std::string title;
  std::string local_path;
};

// Runs `change` on the progress; a poisoned lock skips it. The copy after
// the change, or none when skipped.
template <typename F>
std::optional<Progress> update(const SharedProgress& progress, F&& change) {
  auto guard = progress->lock();
  if (!guard) return std::nullopt;
  change(**guard);
  return **guard;
}

void emit(events::FrontendEvents* events, const std::optional<Progress>& progress) {
  if (events != nullptr && progress) events->emit(kStorageMoveEvent, *progress);
}

// Under the worker's lock, so the quit road cannot take the sink away
// while an event is on its way.
void emit(MoveWorker& worker, const std::optional<Progress>& progress) {
  const std::scoped_lock lock(worker.mutex);
  emit(worker.events, progress);
}

bool stop_requested(MoveWorker& worker) {
  const std::scoped_lock lock(worker.mutex);
  return worker.stopping;
}

// The worker's body: one job after another, each counted and announced.
void run_storage_move(MoveWorker& worker, const std::vector<MoveJob>& jobs,
                      const SharedProgress& progress,
                      const std::shared_ptr<adapters::library::ClipLibrary>& library,
                      const std::filesystem::path& destination, const MoveFileOps& ops) {
  for (const auto& job : jobs) {
    // Quitting: the clips not begun stay where they are, each whole.
    if (stop_requested(worker)) break;
    update(progress, [&](Progress& p) { p.current_title = job.title; });
    std::optional<std::string> failure;
    std::optional<std::string> leftover;
    auto moved = move_clip_files(job.local_path, job.id, destination, ops);
    if (!moved) {
      failure = std::move(moved.error());
    } else if (auto stored = library->set_local_path(job.id, std::move(moved->local_path));
               !stored) {
      failure = stored.error().message();
    } else {
      leftover = std::move(moved->leftover);
    }
    emit(worker, update(progress, [&](Progress& p) {
           if (failure) {
             p.failed += 1;
             p.last_error = failure;
           } else {
             // Moved, but an original left behind is still the user's to know.
             p.completed += 1;
             if (leftover) p.last_error = leftover;
           }
         }));
  }
  emit(worker, update(progress, [](Progress& p) {
         p.active = false;
         p.done = true;
         p.current_title.reset();
       }));
}

}  // namespace

std::expected<Progress, std::string> begin_storage_move(
    app::AppHandle& app, library::LibraryState& library, app::StorageMoveState& state,
    std::string_view location_id, const std::optional<std::vector<std::string>>& clip_ids,
    const MoveFileOps& ops) {
  auto destination = resolve_location_path(location_id);
  if (!destination) return std::unexpected(destination.error());
  const auto destination_key = path_key_of(*destination);
  {
    auto guard = state.progress->lock();
    if (!guard) return std::unexpected(std::string("move state is unavailable"));
    if ((*guard)->active) return std::unexpected(std::string("A move is already in progress."));
  }

  std::optional<std::set<std::string, std::less<>>> wanted;
  if (clip_ids) wanted.emplace(clip_ids->begin(), clip_ids->end());
  auto clips = library.library->list();
  if (!clips) return std::unexpected(clips.error().message());
  std::vector<MoveJob> jobs;
  for (const auto& clip : *clips) {
    if (clip.remote_key && clip.remote_key->starts_with("shares/")) continue;
    if (wanted && !wanted->contains(clip.id)) continue;
    if (!clip.local_path) continue;
    if (path_key_of(clip_move_source(*clip.local_path, clip.id).folder) == destination_key) {
      continue;
    }
    jobs.push_back({clip.id, clip.title, *clip.local_path});
  }

  Progress start;
  start.total = static_cast<std::uint32_t>(jobs.size());
  if (!jobs.empty()) start.current_title = jobs.front().title;
  start.destination_id = std::string(location_id);
  start.active = !jobs.empty();
  start.done = jobs.empty();
  update(state.progress, [&](Progress& p) { p = start; });
  emit(app.events(), start);
  if (jobs.empty()) return start;

  auto worker = std::make_shared<MoveWorker>();
  worker->events = app.events();
  {
    const std::scoped_lock lock(state.worker_mutex);
    state.worker = worker;
  }
  auto spawned = base::spawn_named(
      "torvex-storage-move", [worker, jobs = std::move(jobs), progress = state.progress,
                              catalog = library.library, folder = *destination, ops] {
        run_storage_move(*worker, jobs, progress, catalog, folder, ops);
        const std::scoped_lock lock(worker->mutex);
        worker->ended = true;
        worker->changed.notify_all();
      });
  if (!spawned) {
    {
      const std::scoped_lock lock(worker->mutex);
      worker->ended = true;
    }
    // The record must not stay running with no worker behind it.
    const auto text = "couldn't start the storage move: " + spawned.error();
    TORVEX_WARN(kStorageMoveTarget, "failed to start storage move worker",
                log::display("error", text));
    emit(app.events(), update(state.progress, [&](Progress& p) {
           p.active = false;
           p.done = true;
           p.current_title.reset();
           p.last_error = text;
         }));
    return std::unexpected(text);
  }
  // Not joined: the batch runs to its end on its own, holding its own
  // references to the progress, the catalog and its worker record; the quit
  // road closes its event sink and waits for it, bounded.
  spawned->detach();
  return start;
}

bool stop_storage_move_for_exit(app::StorageMoveState& state, std::chrono::milliseconds bound) {
  std::shared_ptr<MoveWorker> worker;
  {
    const std::scoped_lock lock(state.worker_mutex);
    worker = state.worker;
  }
  if (!worker) return true;
  std::unique_lock lock(worker->mutex);
  worker->events = nullptr;
  worker->stopping = true;
  worker->changed.notify_all();
  const bool ended = worker->changed.wait_for(lock, bound, [&] { return worker->ended; });
  if (!ended) {
    TORVEX_WARN(kStorageMoveTarget, "storage move still running at exit");
  }
  return ended;
}

Progress snapshot_storage_move(app::StorageMoveState& state) {
  auto guard = state.progress->lock();
  if (!guard) return Progress{};
  return **guard;
}

}  // namespace torvex::commands::storage
