#pragma once
// The small system commands of the interface: disk_usage, reveal_in_folder,
// open_external_url, log_frontend.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands {

void register_system_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands
