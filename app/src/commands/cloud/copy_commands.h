#pragma once
// The commands that take a copy of a backed-up clip away or bring the cloud
// library back: `cloud_remove_local_copy`, `cloud_delete_remote_clip` and
// `cloud_restore_library`.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::cloud {

void register_cloud_copy_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::cloud
