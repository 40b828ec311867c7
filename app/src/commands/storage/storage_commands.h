#pragma once
// The storage commands in the command table: the four location commands
// and the two background-move commands (synchronous), and
// `move_clip_to_location` (asynchronous).

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::storage {

void register_storage_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::storage
