/*
 * Starts the upload queue for the process and gives the interface its commands over it. At
 * start-up, the leftovers of an earlier run are cleared first, then the queue is loaded,
 * registered as managed state and handed to the worker. The commands look up that same handle, so
 * they and the worker act on one queue. Each command answers with a status snapshot, or with the
 * error text if its change failed.
 */
#include "app/src/cloud_sync/sync_commands.h"

#include <unistd.h>

#include <string>

#include "app/src/commands/cloud/library_upload.h"
#include "app/src/commands/cloud/share_link.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/settings/settings_file.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::cloud_sync {
namespace {

using Status = std::expected<records::CloudSyncStatus, std::string>;

// Drops the value of a successful change, such as the number of jobs added, because a command
// answers with the whole status. The snapshot is a separate step after the change, so it may
// already show work another thread did in between.
template <class T>
Status status_after(CloudSyncHandle& handle, const std::expected<T, std::string>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return command_status(handle);
}

}  // namespace

// The process id in the fallback name keeps two processes that share a temporary folder off one
// file. A later process with another id does not find that queue again.
std::filesystem::path cloud_sync_queue_path() {
  if (auto dir = platform::known_folders::app_data_dir()) return *dir / "cloud-sync-queue.json";
  std::filesystem::path temp = "/tmp";
  if (auto dir = platform::known_folders::temp_dir()) temp = *dir;
  return temp / ("torvexd-cloud-sync-queue-" + std::to_string(::getpid()) + ".json");
}

std::shared_ptr<CloudSyncHandle> install_cloud_sync(app::AppHandle& app,
                                                    const std::filesystem::path& path,
                                                    WorkerEnvironment env) {
  // No upload survives a restart: what a killed one left goes first.
  if (auto library = app.states().state<commands::library::LibraryState>();
      library && library->library) {
    commands::cloud::reset_interrupted_uploads(*library->library);
  }
  // The temporary folder is this session's own, so the sweeps never reach
  // a re-encode or render another user's or session's instance is writing.
  if (auto transcodes = commands::cloud::library_transcode_dir()) {
    commands::cloud::remove_stale_library_transcodes(*transcodes);
  }
  if (auto renders = commands::cloud::share_render_dir()) {
    commands::cloud::remove_stale_share_renders(*renders);
  }
  // This comes after the resets above because the worker started below may begin new uploads,
  // which those resets must not touch.
  auto handle = CloudSyncQueue::load(path);
  app.states().manage(handle);
  start_cloud_sync_daemon(handle, app, std::move(env));
  return handle;
}

// Loads the settings on each call, so a changed automatic backup switch shows in the next answer.
records::CloudSyncStatus command_status(CloudSyncHandle& handle) {
  return CloudSyncQueue::status_snapshot(handle, settings::load().cloud.automatic_sync,
                                         std::nullopt);
}

void register_cloud_sync_commands(dispatch::CommandTable& table) {
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using records::CloudSyncJobReason;
  table.add(command(
      "cloud_sync_status", Mode::Sync,
      [](app::AppHandle&, CloudSyncHandle& sync) { return Status(command_status(sync)); },
      dispatch::app_handle(), managed<CloudSyncHandle>("sync")));
  table.add(command(
      "cloud_sync_wake", Mode::Sync,
      [](app::AppHandle&, CloudSyncHandle& sync) {
        sync.notifier().notify();
        return Status(command_status(sync));
      },
      dispatch::app_handle(), managed<CloudSyncHandle>("sync")));
  table.add(command(
      "cloud_sync_enqueue_clip", Mode::Sync,
      [](app::AppHandle&, CloudSyncHandle& sync, std::string& id) {
        // With `reset` true, a request by hand starts a failed job over with zero attempts.
        return status_after(sync,
                            CloudSyncQueue::enqueue(sync, id, CloudSyncJobReason::Manual, true));
      },
      dispatch::app_handle(), managed<CloudSyncHandle>("sync"), dispatch::arg<std::string>("id")));
  table.add(command(
      "cloud_sync_enqueue_all", Mode::Sync,
      [](app::AppHandle&, CloudSyncHandle& sync,
         commands::library::LibraryState& library) -> Status {
        // The managed state can exist while its library pointer is null, so the pointer is tested
        // before it is dereferenced.
        if (!library.library) return std::unexpected(std::string("clip library is not available"));
        return status_after(sync, CloudSyncQueue::enqueue_unsynced_library_clips(
                                      sync, *library.library, CloudSyncJobReason::Manual));
      },
      dispatch::app_handle(), managed<CloudSyncHandle>("sync"),
      managed<commands::library::LibraryState>("library")));
  table.add(command(
      "cloud_sync_retry_failed", Mode::Sync,
      [](app::AppHandle&, CloudSyncHandle& sync) {
        return status_after(sync, CloudSyncQueue::retry_failed(sync));
      },
      dispatch::app_handle(), managed<CloudSyncHandle>("sync")));
}

}  // namespace torvex::cloud_sync
