#pragma once
// The five queue commands of the interface and the queue's start-up step:
// the queue file's place, its load, the managed state "sync" and the worker.

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/src/app/app_handle.h"
#include "app/src/cloud_sync/queue.h"
#include "app/src/cloud_sync/worker.h"
#include "app/src/dispatch/dispatcher.h"

namespace torvex::cloud_sync {

/// "cloud-sync-queue.json" in the application-data directory, else
/// "torvexd-cloud-sync-queue-<pid>.json" in the temporary folder.
std::filesystem::path cloud_sync_queue_path();

/// Loads the queue at `path`, registers it and starts the worker with `env`.
std::shared_ptr<CloudSyncHandle> install_cloud_sync(app::AppHandle& app,
                                                    const std::filesystem::path& path,
                                                    WorkerEnvironment env);

/// The snapshot the commands answer: `enabled` from the settings file, no
/// pause reason (the worker's events carry it).
records::CloudSyncStatus command_status(CloudSyncHandle& handle);

void register_cloud_sync_commands(dispatch::CommandTable& table);

}  // namespace torvex::cloud_sync
