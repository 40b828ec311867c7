#pragma once
// `cloud_sync_clip`: uploads one clip at once, outside the upload queue.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::cloud {

void register_cloud_clip_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::cloud
