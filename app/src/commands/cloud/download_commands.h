#pragma once
// The commands that bring cloud clips onto this computer:
// `cloud_download_clip`, `cloud_migrate_synced_to_local` and
// `cloud_prepare_clip_preview`.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::cloud {

void register_cloud_download_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::cloud
